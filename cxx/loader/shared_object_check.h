// The loader's check of a shared object before dlopen: a truncated build or
// ONNX Runtime is mapped by the dynamic loader as it is, and the host dies of
// SIGBUS at the first touch of a page past the end; a FIFO blocks the open.
#pragma once

#include <string>

namespace tarnlow::loader {

// True when `path` is a regular file holding a whole x86-64 ELF shared
// object: its headers readable, its program headers, segments, section
// headers and sections all inside the file. Otherwise false, with `error`
// naming the path and what is wrong. Opens nothing but a regular file and
// never blocks on one that is not.
bool is_whole_shared_object(const std::string& path, std::string& error);

}  // namespace tarnlow::loader
