// SPDX-License-Identifier: Apache-2.0
// Small owners and I/O helpers shared by every subsystem of the filter:
// descriptor and stream owners, PPD and option owners, complete writes that
// survive EINTR and partial writes, one-write diagnostics on standard error,
// temporary files and text helpers.
#pragma once

#include <cups/cups.h>
#include <cups/ppd.h>

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <memory>

namespace mirelo {

// Owns a file descriptor; closes it once.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

struct FileCloser {
  void operator()(FILE* f) const {
    if (f) fclose(f);
  }
};
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

struct PpdCloser {
  void operator()(ppd_file_t* p) const {
    if (p) ppdClose(p);
  }
};
using UniquePpd = std::unique_ptr<ppd_file_t, PpdCloser>;

// Opens the queue's PPD named by the environment variable PPD; null when it
// is unset or cannot be read.
UniquePpd OpenJobPpd();

// The parsed job options (argument 5), freed with the object.
class CupsOptions {
 public:
  explicit CupsOptions(const char* text);
  ~CupsOptions();
  CupsOptions(const CupsOptions&) = delete;
  CupsOptions& operator=(const CupsOptions&) = delete;

  // The value of the option, or null when the job does not set it.
  const char* Get(const char* name) const;

 private:
  int num_ = 0;
  cups_option_t* options_ = nullptr;
};

// Writes all len bytes, resuming after EINTR and partial writes. Returns the
// number of bytes written: len on success, less when a write failed (errno
// then tells why).
size_t WriteAll(int fd, const void* buf, size_t len);

// Diagnostics: each call is a single write to standard error, so lines from
// the threads and the signal handler never interleave within a line.
void ErrWrite(const char* text);
void ErrWriteBytes(const void* bytes, size_t len);
void ErrPrintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so
// that no file the filter opens later takes the place of standard input,
// the printer stream or the log.
void OpenStandardDescriptors();

// A temporary file the filter makes for the job, owned until it is handed
// on: the destructor removes a file still owned. The file is made by
// cupsTempFd in TMPDIR (in /tmp when TMPDIR is not set); a TMPDIR that is
// empty, missing, not a folder, not writable or so long that the file's name
// would not fit in name_size bytes is refused instead of letting the file
// land somewhere else.
class TempFile {
 public:
  TempFile() = default;
  ~TempFile() { Remove(); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Makes the file, with a name of at most name_size - 1 characters
  // (name_size at most kNameSize). Returns the descriptor open for reading
  // and writing, or -1; then Why() says why.
  int Create(size_t name_size);
  // The reason of the last failed Create, in plain English.
  const char* Why() const { return why_; }
  // Writes "ERROR: Unable to create a temporary file in <folder>: <why>".
  void ReportFailure() const;

  const char* path() const { return path_; }
  bool owned() const { return owned_; }
  // The file is no longer this owner's to remove (another owner took it).
  void Release() { owned_ = false; }
  // Removes the file now, when it is still owned.
  void Remove();

  static constexpr size_t kNameSize = 512;

 private:
  char path_[kNameSize] = {};
  char why_[256] = {};
  bool owned_ = false;
};

// Copies uri into out (out_size bytes, always terminated) with the password
// of its user part written as "****" ("ipp://user:****@host/..."), as the
// scheduler shows device URIs. A URI without a password is copied as it is.
void MaskUriPassword(const char* uri, char* out, size_t out_size);

// strcasestr, quicker on text that seldom holds the pattern: it jumps from
// one place where the pattern's first character stands to the next.
const char* FindNoCase(const char* text, const char* pattern);

// Where text (NUL-terminated) first stands in the n bytes at data, NUL bytes
// of the data included; null when nowhere.
const char* FindBytes(const char* data, size_t n, const char* text);

// Copies text into a fixed buffer of size dst_size, always terminated.
// Returns false when the text had to be cut.
bool CopyText(char* dst, size_t dst_size, const char* src);

}  // namespace mirelo
