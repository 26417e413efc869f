#pragma once
// The per-system primitives under the platform layer's file services
// (file_io.cpp holds the logic they share). Not for use outside it.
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
// open for writing in binary mode; null with the reason. mode -1: the
// default permissions for a new file.
std::FILE* create_new_file(const std::string& path, int mode, std::string& reason);

// Flushes the stream and the file's data to the disk.
bool flush_to_disk(std::FILE* file, std::string& reason);

// Moves `from` over `to` in one step, replacing what was there.
bool rename_over(const std::string& from, const std::string& to, std::string& reason);

// Removes a file this layer created; errors are ignored.
void remove_created(const std::string& path);

// Flushes the directory entry of a renamed file (nothing on systems that
// do not need it); errors are ignored.
void sync_directory_of(const std::string& path);

// A number that differs between processes, for names of temporary files.
unsigned long process_id();

}  // namespace sd::platform::detail
