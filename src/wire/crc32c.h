// CRC32C (Castagnoli, reflected polynomial 0x82F63B78), the check of numbered datagrams. Two ways
// to compute the same value: the SSE4.2 crc32 instruction, about 20 times as fast, and a table for
// CPUs without it (x86 ones without SSE4.2, and every other kind). numbered_crc32c
// (numbered_wire.h) picks one when the program starts; both are here so that the tests hold each
// of them to the known values.
#pragma once

#include <cstddef>
#include <cstdint>

// CRC32C of `length` bytes, continuing from `crc` (0 to start), without the instruction.
uint32_t crc32c_portable(const void* data, std::size_t length, uint32_t crc = 0);

// True when this CPU is an x86-64 with SSE4.2; only then may crc32c_hardware be called. Other
// CPUs take the table.
bool crc32c_hardware_available();
// The same value with the crc32 instruction (on other CPUs, the table's).
uint32_t crc32c_hardware(const void* data, std::size_t length, uint32_t crc = 0);
