// A file, or a directory, of the test's own in the temporary directory.
#pragma once

#include <set>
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

// A directory made with mkdtemp under $TMPDIR (or /tmp); removed with all it holds when the
// object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // The contents of file `name` in it ("" when there is none).
    std::string read(const std::string& name) const;
    // The names of what it holds, less the hidden ones (the receiver's resume records).
    std::set<std::string> names() const;

private:
    std::string path_;
};

}  // namespace cvtest
