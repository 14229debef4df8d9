// corvel and the real server on loopback: whole streams, several senders, long runs.
#include "transfer.h"

#include "record_feed.h"
#include "server.h"
#include "temp_file.h"
#include "texts.h"

#include <algorithm>
#include <sstream>
#include <vector>

namespace {

using cvtest::Process;
using cvtest::RecordFeed;
using cvtest::sample_text;
using cvtest::TempFile;
using transfertest::expect_delivered;

TEST(EndToEnd, MebibytesOfTextArriveIdentical) {
    TempFile output;
    cvtest::Server server(SERVER_PATH, {.stdout_path = output.path()});
    ASSERT_TRUE(server.listening) << server.why();
    const std::string text = sample_text(3 * 1024 * 1024 + 1000);
    TempFile input(text);
    Process corvel(CORVEL_PATH, {"-v", "127.0.0.1", std::to_string(server.port)}, {.stdin_path = input.path()});
    expect_delivered(corvel);
    // The server writes a chunk before acknowledging it: all of it is in the file by now.
    EXPECT_TRUE(output.read() == text) << "the output differs from the input";
}

// A receiver listening on every address answers from the address each chunk was sent to: a
// sender connected to another of the host's addresses hears nothing from any other.
TEST(EndToEnd, ASenderToAnyOfTheHostsAddressesIsAnswered) {
    TempFile output;
    cvtest::Server server(SERVER_PATH, {.stdout_path = output.path()});
    ASSERT_TRUE(server.listening) << server.why();
    std::string expected;
    for (const char* address : {"127.0.0.2", "127.0.0.3", "127.0.0.1"}) {
        SCOPED_TRACE(address);
        const std::string text = sample_text(10000) + address + "\n";
        expected += text;
        TempFile input(text);
        Process corvel(CORVEL_PATH, {"-v", "-w", "10", address, std::to_string(server.port)},
                       {.stdin_path = input.path()});
        expect_delivered(corvel);
        EXPECT_TRUE(output.read() == expected) << "the output differs from the input";
    }
}

// Lines of 73 bytes, 56 to a full chunk of 4088, so chunks from two senders interleave in the
// output only between whole lines.
std::string tagged_lines(char tag, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        std::string line = std::string(1, tag) + " " + std::to_string(i) + " ";
        line.resize(72, tag);
        text += line + "\n";
    }
    return text;
}

TEST(EndToEnd, TwoSendersAtOnceBothArriveWhole) {
    TempFile output;
    cvtest::Server server(SERVER_PATH, {.stdout_path = output.path()});
    ASSERT_TRUE(server.listening) << server.why();
    const std::string a = tagged_lines('A', 15000), b = tagged_lines('B', 12000);  // about 1 MiB each
    TempFile input_a(a), input_b(b);
    const std::vector<std::string> args{"-v", "127.0.0.1", std::to_string(server.port)};
    Process sender_a(CORVEL_PATH, args, {.stdin_path = input_a.path()});
    Process sender_b(CORVEL_PATH, args, {.stdin_path = input_b.path()});
    expect_delivered(sender_a, "sender A");
    expect_delivered(sender_b, "sender B");

    std::istringstream lines(output.read());
    std::string got_a, got_b, line;
    int others = 0;
    while (std::getline(lines, line)) {
        if (line[0] == 'A') got_a += line + "\n";
        else if (line[0] == 'B') got_b += line + "\n";
        else ++others;
    }
    EXPECT_TRUE(got_a == a) << "sender A's text differs";
    EXPECT_TRUE(got_b == b) << "sender B's text differs";
    EXPECT_EQ(others, 0) << "lines from neither sender";
    EXPECT_EQ(output.read().size(), a.size() + b.size());
}

// 200,000 lines of 8 to 97 bytes, each named by `tag` and its number.
std::string numbered_lines(char tag, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        std::string line = std::string(1, tag) + std::to_string(i) + " ";
        line.append(static_cast<std::size_t>(i * 7919 % 90), static_cast<char>('a' + i % 26));
        text += line + "\n";
    }
    return text;
}

std::vector<std::string> sorted_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Two senders whose chunks would end anywhere (lines of every length, read from pipes) share one
// output: corvel ends its chunks at line ends and the server writes each chunk whole, so every
// line arrives whole, in either format.
TEST(EndToEnd, TwoSendersOfManyLinesIntoOneOutputCutNoLine) {
    const std::string a = numbered_lines('A', 200000), b = numbered_lines('B', 200000);
    TempFile input_a(a), input_b(b);
    std::vector<std::string> expected = sorted_lines(a + b);
    for (const char* format : {"", "-n"}) {
        SCOPED_TRACE(*format ? format : "original format");
        TempFile output;
        cvtest::Server server(SERVER_PATH, {.stdout_path = output.path()});
        ASSERT_TRUE(server.listening) << server.why();
        // Through cat, so that corvel reads a pipe as a log stream is read.
        const std::string line =
            std::string("cat \"$1\" | \"$0\" -v ") + format + " 127.0.0.1 " + std::to_string(server.port);
        Process sender_a("/bin/sh", {"-c", line, CORVEL_PATH, input_a.path()});
        Process sender_b("/bin/sh", {"-c", line, CORVEL_PATH, input_b.path()});
        expect_delivered(sender_a, "sender A");
        expect_delivered(sender_b, "sender B");
        const std::string got = output.read();
        EXPECT_EQ(got.size(), a.size() + b.size());
        std::vector<std::string> lines = sorted_lines(got);
        EXPECT_EQ(lines.size(), expected.size());
        EXPECT_TRUE(lines == expected) << "lines cut or lost";
    }
}

TEST(EndToEnd, MoreThan32767ChunksArriveWhole) {
    TempFile output;
    cvtest::Server server(SERVER_PATH, {.stdout_path = output.path()});
    ASSERT_TRUE(server.listening) << server.why();
    const int chunks = 40000;
    std::vector<std::string> records;
    std::string expected;
    for (int i = 1; i <= chunks; ++i) {
        records.push_back(std::to_string(i) + "\n");
        expected += records.back();
    }
    RecordFeed feed(records);
    Process corvel("/bin/sh", feed.shell_args(CORVEL_PATH, {"-v", "127.0.0.1", std::to_string(server.port)}));
    feed.start();
    expect_delivered(corvel);
    EXPECT_NE(corvel.err().find(" in 40000 chunks,"), std::string::npos) << corvel.err();
    std::string got = output.read();
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "the output differs from the input";
}

}  // namespace
