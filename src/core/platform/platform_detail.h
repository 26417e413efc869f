#pragma once
// The per-system primitives under the platform layer's file services
// (file_io.cpp holds the logic they share). Not for use outside it.
#include <cstdint>
#include <cstdio>
#include <string>

namespace sd::platform::detail {

// The system's text for the last error of the calling thread.
std::string last_error_text();

// What an output path names now, checked through a descriptor opened for
// writing without blocking and without truncating: `exists` is false when
// nothing is there; an existing entry must be a regular file. `mode` gets
// the permission bits to give a replacement (-1 when the system has none).
bool inspect_output(const std::string& path, bool& exists, int& mode, std::string& reason);

// Creates a new file that did not exist (never opens an existing one),
// open for reading and writing in binary mode; null with the reason. mode
// -1: the default permissions for a new file.
std::FILE* create_new_file(const std::string& path, int mode, std::string& reason);

// Moves the stream to a byte offset from the start (64-bit on every system).
bool seek_to(std::FILE* file, uint64_t offset);

// Flushes the stream and the file's data to the disk.
bool flush_to_disk(std::FILE* file, std::string& reason);

// Moves `from` over `to` in one step, replacing what was there.
bool rename_over(const std::string& from, const std::string& to, std::string& reason);

// Removes a file this layer created; errors are ignored.
void remove_created(const std::string& path);

// Flushes the directory entry of a renamed file (nothing on systems that
// do not need it); errors are ignored.
void sync_directory_of(const std::string& path);

// The device and file number of the file path names, links followed;
// false when it cannot be queried (nothing there, no access).
bool file_identity(const std::string& path, uint64_t& device, uint64_t& index);

// A new file without a name in `folder` ("" for the current one), open for
// reading and writing in binary mode; null, with errno set, where the system or the
// file system has no such files (then a named temporary is used). mode -1:
// the default permissions for a new file.
std::FILE* create_unnamed_in(const std::string& folder, int mode);

// Gives the complete unnamed file its place: linked under `temp` (a fresh
// name in the destination's folder) and renamed over `dest`, with the
// catchable signals of the calling thread held across both, so that none
// lands between them; `temp` is removed on any failure. 0 when done,
// EEXIST when `temp` is taken (the caller tries another name), -1 when the
// file cannot be linked at all (the caller writes through a named
// temporary), another errno value when the rename failed; the reason is set
// on every failure.
int link_unnamed_over(std::FILE* file, const std::string& temp, const std::string& dest, std::string& reason);

// A number that differs between processes, for names of temporary files.
unsigned long process_id();

}  // namespace sd::platform::detail
