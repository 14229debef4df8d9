// A file of the test's own in the temporary directory.
#pragma once

#include <string>

namespace cvtest {

// A file made with mkstemp under $TMPDIR (or /tmp), so that no other test process can pick the
// same name, holding `contents`; removed when the object goes.
class TempFile {
public:
    explicit TempFile(const std::string& contents = "");
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    const std::string& path() const { return path_; }
    std::string read() const;

private:
    std::string path_;
};

}  // namespace cvtest
