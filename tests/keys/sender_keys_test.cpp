// The list of senders a keyed receiver takes: what it accepts and how it names what is wrong.
#include "sender_keys.h"

#include "key_file.h"

#include <gtest/gtest.h>

namespace {

// Two different keys in their well-formed text, 44 base64 characters each; the fault cases below
// cut or extend the first.
constexpr const char* kKeyA = "a8OCKiqn9OaYHWU4aSs83z5t+e6m7SaetB2TwidXt1o=";
constexpr const char* kKeyB = "5h75kZzeRd1fghZkBL0I44vOtd/f3tCjTI337VQiFNE=";

TEST(SenderList, NamesKeysCommentsAndBlankLines) {
    // Mixes what the parser has to skip: blank and comment lines, a comment after a key, leading
    // blanks and tabs, and a CRLF ending.
    const std::string text = std::string("# the senders\n\nweb-1.example ") + kKeyA + "  # the front\n\t db_2 \t" +
        kKeyB + "\r\n   # nothing\n";
    const auto r = cv_parse_sender_list(text, "senders");
    ASSERT_TRUE(r.list) << r.error;
    ASSERT_EQ(r.list->senders.size(), 2u);
    EXPECT_EQ(r.list->senders[0].name, "web-1.example");
    // Turning the key back into text shows that the carriage return did not become part of it.
    EXPECT_EQ(cv_key_text(r.list->senders[1].key), kKeyB);
    EXPECT_EQ(r.list->find(*cv_parse_key(kKeyB))->name, "db_2");
    EXPECT_EQ(r.list->find(noise::key{}), nullptr);
    EXPECT_TRUE(cv_parse_sender_list("", "senders").list);
}

TEST(SenderList, EachFaultNamesTheFileTheLineAndTheReason) {
    const std::string a = kKeyA, b = kKeyB;
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"web\n", "senders:1: wants NAME KEY, not 1 field"},
        {"#\nweb " + a + " extra\n", "senders:2: wants NAME KEY, not 3 fields"},
        {"web/1 " + a, "senders:1: 'web/1' is not a name (letters, digits, '.', '_', '-')"},
        {".. " + a, "senders:1: '..' is not a name (letters, digits, '.', '_', '-')"},
        {"web " + a.substr(0, 43), "senders:1: '" + a.substr(0, 43) + "' is not a public key (44 base64 characters)"},
        {"web " + a.substr(0, 43) + "*",
         "senders:1: '" + a.substr(0, 43) + "*' is not a public key (44 base64 characters)"},
        {"web " + a + "\nweb " + b, "senders:2: the name 'web' is listed twice"},
        {"web " + a + "\n\ndb " + a, "senders:3: the key of 'web' is listed again"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto r = cv_parse_sender_list(c.text, "senders");
        EXPECT_FALSE(r.list);
        EXPECT_EQ(r.error, c.error);
    }
    // The file cannot be opened, so the error has the path and the system's reason but no line
    // number.
    EXPECT_EQ(cv_read_sender_list("/nonexistent/senders").error, "/nonexistent/senders: No such file or directory");
}

}  // namespace
