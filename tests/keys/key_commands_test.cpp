// --new-key and --public-key of both programs from outside: what each command line prints, its
// status, and what it leaves on disk.
#include "cvtest.h"
#include "temp_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

// The static key of the initiator in the published Noise vectors, and its public key.
constexpr const char* kVectorPrivate = "5h75kZzeRd1fghZkBL0I44vOtd/f3tCjTI337VQiFNE=";
// The cases below use this value in two more forms: as a regular expression, where its '+' has to
// be escaped, and cut to 40 characters, as a key that is too short.
constexpr const char* kVectorPublic = "a8OCKiqn9OaYHWU4aSs83z5t+e6m7SaetB2TwidXt1o=";

struct run_result {
    int status;
    std::string out;
    std::string err;
};

// Waits for the program to end, with an empty standard input so that it cannot block on reading
// one. If it does not end in time, the test is marked failed but goes on, with -1 as the status,
// which no case expects.
run_result run(const std::string& program, const std::vector<std::string>& args) {
    cvtest::Process p(program, args, {.stdin_path = "/dev/null"});
    const auto status = p.wait_exit();
    EXPECT_TRUE(status.has_value());
    return {status ? cvtest::exit_code(*status) : -1, p.out(), p.err()};
}

// The stream is a temporary, so the text is flushed and the file closed before chmod runs. Setting
// the mode afterwards makes it exact: a umask of 077 would otherwise turn 0640 into 0600, and the
// case for a group-readable key would test nothing.
void write_file(const std::string& path, const std::string& text, mode_t mode) {
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

// The patterns are borrowed pointers, so a string behind one must outlive the table. The err
// pattern leaves out the program's name, which the test puts in front; an empty one means that
// standard error must stay empty.
struct command_case {
    const char* what;
    std::vector<std::string> args;  // "@" stands for the test's directory
    int status;
    const char* out;  // regular expressions, whole
    const char* err;
};

// Each test gets a fixture of its own and so a fresh directory. The tests rely on that: --new-key
// refuses an existing file, so a new.key left by one test would fail the next.
class KeyCommands : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        write_file(dir.path() + "/vector.key", std::string(kVectorPrivate) + "\n", 0600);
        // This mode and the next one each add a single read bit to 0600, the group's here and the
        // others' in 0604, so that each bit has to be refused by itself.
        write_file(dir.path() + "/shared.key", std::string(kVectorPrivate) + "\n", 0640);
        write_file(dir.path() + "/open.key", std::string(kVectorPrivate) + "\n", 0604);
        write_file(dir.path() + "/junk.key", "not a key\n", 0600);
        write_file(dir.path() + "/public.key", std::string(kVectorPublic).substr(0, 40) + "\n", 0600);
    }
    std::string program() const { return GetParam(); }
    cvtest::TempDir dir;
};

TEST_P(KeyCommands, EachCommandLinePrintsAndExitsAsItShould) {
    // What follows the last slash: "/build/server" gives "server". Without a slash, npos + 1 wraps
    // to 0 and the whole string is taken.
    const std::string name = program().substr(program().rfind('/') + 1);
    // 32 bytes in base64: 43 characters carry the 256 bits, and one '=' pads them to 44.
    const std::string key = "[A-Za-z0-9+/]{43}=\n";
    const std::vector<command_case> cases = {
        {"a new key", {"--new-key", "@/new.key"}, 0, key.c_str(), ""},
        {"the public key of a known private key",
         {"--public-key", "@/vector.key"},
         0,
         "a8OCKiqn9OaYHWU4aSs83z5t\\+e6m7SaetB2TwidXt1o=\n",
         ""},
        {"never over an existing file", {"--new-key", "@/vector.key"}, 1, "", ": @/vector.key: File exists\n"},
        {"a key its group may read",
         {"--public-key", "@/shared.key"},
         1,
         "",
         ": @/shared.key: a private key must be for its owner alone, but its mode is 0640 \\(chmod 600 @/shared.key\\)\n"},
        {"a key others may read", {"--public-key", "@/open.key"}, 1, "", ": @/open.key: .*mode is 0604.*\n"},
        {"not a key",
         {"--public-key", "@/junk.key"},
         1,
         "",
         ": @/junk.key: not a private key \\(one line of 44 base64 characters\\)\n"},
        {"a cut key", {"--public-key", "@/public.key"}, 1, "", ": @/public.key: not a private key.*\n"},
        {"no such file", {"--public-key", "@/none.key"}, 1, "", ": @/none.key: No such file or directory\n"},
        {"no such directory", {"--new-key", "@/none/new.key"}, 1, "", ": @/none/new.key: No such file or directory\n"},
        {"no file named", {"--new-key"}, 1, "", ": option '--new-key' requires an argument\n(.|\n)*"},
    };
    for (const command_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args;
        for (std::string a : c.args) args.push_back(std::regex_replace(a, std::regex("@"), dir.path()));
        const run_result r = run(program(), args);
        // The directory's path becomes part of the expression here, so its dots match any
        // character.
        const auto at_dir = [&](const char* pattern) {
            return std::regex_replace(pattern, std::regex("@"), dir.path());
        };
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(std::regex_match(r.out, std::regex(at_dir(c.out)))) << r.out;
        // The name goes in front only where a message is expected; otherwise the pattern stays
        // empty and matches nothing but empty output.
        const std::string err = *c.err ? name + at_dir(c.err) : "";
        EXPECT_TRUE(std::regex_match(r.err, std::regex(err))) << r.err;
    }
    // The refused --new-key must also have left the old key whole; its message and status alone
    // would not show a file truncated before the refusal.
    EXPECT_EQ(dir.read("vector.key"), std::string(kVectorPrivate) + "\n");
}

TEST_P(KeyCommands, ANewKeyIsTheOwnersAloneAndPrintsTheSamePublicKeyLater) {
    const std::string path = dir.path() + "/new.key";
    const run_result made = run(program(), {"--new-key", path});
    ASSERT_EQ(made.status, 0) << made.err;
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so none of these
    // may be set either.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const std::string text = dir.read("new.key");
    // 44 characters of base64 and the line end.
    EXPECT_EQ(text.size(), 45u);
    EXPECT_EQ(text.find(made.out.substr(0, 44)), std::string::npos) << "the file holds the private key, not the public";
    // Whichever program made the key, both must read the file and derive the same public key from
    // it.
    for (const char* other : {CORVEL_PATH, SERVER_PATH}) EXPECT_EQ(run(other, {"--public-key", path}).out, made.out);
    // Two keys made apart differ.
    EXPECT_NE(run(program(), {"--new-key", dir.path() + "/other.key"}).out, made.out);
}

// -k, -R and --senders: every mistake ends the program at once, before any socket, naming the
// value and the reason.
TEST(KeyedOptions, EachMistakeIsNamed) {
    cvtest::TempDir dir;
    write_file(dir.path() + "/vector.key", std::string(kVectorPrivate) + "\n", 0600);
    write_file(dir.path() + "/shared.key", std::string(kVectorPrivate) + "\n", 0644);
    write_file(dir.path() + "/senders", std::string("web ") + kVectorPublic + "\nweb/2 " + kVectorPublic + "\n", 0644);
    // Messages here are compared as plain text, so their parentheses and dots need no escaping.
    // With shared.key and this list both are wrong, and the expected message is the key's: its
    // mode is reported before the list's bad name.
    const struct {
        const char* program;
        std::vector<std::string> args;
        const char* err;
    } cases[] = {
        {SERVER_PATH, {"-k", "@/vector.key"}, "server: -k wants --senders LIST: the senders it takes\n"},
        {SERVER_PATH, {"--senders", "@/senders"}, "server: --senders wants -k FILE: the receiver's key\n"},
        {SERVER_PATH,
         {"-k", "@/shared.key", "--senders", "@/senders"},
         "server: @/shared.key: a private key must be for its owner alone, but its mode is 0644 (chmod 600 "
         "@/shared.key)\n"},
        {SERVER_PATH,
         {"-k", "@/vector.key", "--senders", "@/senders"},
         "server: @/senders:2: 'web/2' is not a name (letters, digits, '.', '_', '-')\n"},
        {SERVER_PATH, {"-k", "@/vector.key", "--senders", "@/none"}, "server: @/none: No such file or directory\n"},
        {CORVEL_PATH, {"-k", "@/vector.key", "127.0.0.1"}, "corvel: -k wants -R KEY: the receiver's public key\n"},
        {CORVEL_PATH, {"-R", kVectorPublic, "127.0.0.1"}, "corvel: -R wants -k FILE: this sender's key\n"},
        {CORVEL_PATH,
         {"-k", "@/vector.key", "-R", "abc", "127.0.0.1"},
         "corvel: -R wants the receiver's public key (44 base64 characters), not 'abc'\n"},
        {CORVEL_PATH,
         {"-k", "@/none.key", "-R", kVectorPublic, "127.0.0.1"},
         "corvel: @/none.key: No such file or directory\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args;
        for (const std::string& a : c.args) args.push_back(std::regex_replace(a, std::regex("@"), dir.path()));
        SCOPED_TRACE(args.front());
        const run_result r = run(c.program, args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::regex_replace(c.err, std::regex("@"), dir.path()));
    }
}

INSTANTIATE_TEST_SUITE_P(BothPrograms, KeyCommands, ::testing::Values(CORVEL_PATH, SERVER_PATH));

}  // namespace
