// Prints MurmurHash3 reference vectors computed by an independent implementation (an npm package),
// one per line: "<variant> <seed> <key hex> <output hex>". The output is given as the bytes the C
// functions store at `out` on a little-endian host, so the test compares memory directly.
// Run through tests/lib/hashfn/reference_vectors.sh, which writes tests/lib/hashfn/reference_vectors.txt.
"use strict";
const murmur = require("murmurhash3js-revisited");

// Every tail length, twice over for the 16-byte blocks, then a few longer keys for the block loops.
const lengths = [];
for (let n = 0; n <= 40; n++) lengths.push(n);
lengths.push(47, 48, 63, 64, 65, 255, 1000);
const seeds = [0, 1, 0x9747b28c, 0xe3c1ae9d, 0xffffffff];

// Keys from a fixed linear congruential generator: bytes of every value, many with the high bit set.
let state = 12345;
function nextByte() {
  state = (Math.imul(state, 1103515245) + 12345) >>> 0;
  return state >>> 24;
}

// The package prints each output word as big-endian hex; reverse each word into memory order.
function wordsToBytes(hex, wordHexDigits) {
  let out = "";
  for (let i = 0; i < hex.length; i += wordHexDigits) {
    const word = hex.slice(i, i + wordHexDigits);
    for (let j = word.length - 2; j >= 0; j -= 2) out += word.slice(j, j + 2);
  }
  return out;
}

const lines = [];
for (const len of lengths) {
  const key = new Uint8Array(len);
  for (let i = 0; i < len; i++) key[i] = nextByte();
  const keyHex = Buffer.from(key).toString("hex") || "-";
  for (const seed of seeds) {
    const x86_32 = murmur.x86.hash32(key, seed).toString(16).padStart(8, "0");
    lines.push(`x86_32 ${seed} ${keyHex} ${wordsToBytes(x86_32, 8)}`);
    lines.push(`x86_128 ${seed} ${keyHex} ${wordsToBytes(murmur.x86.hash128(key, seed), 8)}`);
    lines.push(`x64_128 ${seed} ${keyHex} ${wordsToBytes(murmur.x64.hash128(key, seed), 16)}`);
  }
}
process.stdout.write(lines.join("\n") + "\n");
