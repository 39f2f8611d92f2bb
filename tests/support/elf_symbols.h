// Reads an ELF64 shared object's dynamic symbol table and its read-only strings.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vexotest {

// Names of the symbols that the object defines and exports (.dynsym, defined, global or weak).
std::vector<std::string> ExportedSymbols(const std::string& path);
// Names of the symbols that the object needs from other objects (.dynsym, undefined, global
// or weak), as the dynamic linker must find them.
std::vector<std::string> ImportedSymbols(const std::string& path);
// The size that the dynamic symbol table gives `name` (0 when it is not exported).
size_t SymbolSize(const std::string& path, const std::string& name);
// The whole file's bytes.
std::string FileBytes(const std::string& path);

}  // namespace vexotest
