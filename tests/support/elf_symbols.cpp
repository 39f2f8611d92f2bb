// A small ELF64 reader for the module's tests: enough to list exported and imported symbols.
#include "elf_symbols.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexotest {

// Reads the whole object into memory, finds its dynamic symbol table through the section headers,
// and hands each matching symbol to a visitor. The exported, imported and size queries differ only
// in which side they ask for and what they keep. An unreadable, truncated or non-ELF64 file ends
// in std::runtime_error, so an empty result means no match.
std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

namespace {

template <typename T>
T at(const std::string& bytes, size_t offset) {
  if (offset + sizeof(T) > bytes.size()) throw std::runtime_error("truncated ELF file");
  T value;
  // Copied rather than cast in place, because a file offset need not be aligned for T.
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

}  // namespace

namespace {

// Calls `visit(name, symbol)` for every global or weak dynamic symbol that the object defines
// (`defined`) or that it needs from elsewhere (not `defined`).
template <typename Visit>
void forEachDynamic(const std::string& path, bool defined, Visit visit) {
  std::string bytes = FileBytes(path);
  auto header = at<Elf64_Ehdr>(bytes, 0);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) {
    throw std::runtime_error("not an ELF64 file: " + path);
  }
  for (size_t i = 0; i < header.e_shnum; ++i) {
    auto section = at<Elf64_Shdr>(bytes, header.e_shoff + i * header.e_shentsize);
    if (section.sh_type != SHT_DYNSYM) continue;
    // For a symbol table, sh_link is the section index of the string table that holds its names.
    auto strings = at<Elf64_Shdr>(bytes, header.e_shoff + section.sh_link * header.e_shentsize);
    // Entry 0 is the reserved null symbol. With 24-byte entries, an sh_size of 72 gives 3 entries,
    // and 1 and 2 are visited.
    for (size_t s = 1; s < section.sh_size / sizeof(Elf64_Sym); ++s) {
      auto symbol = at<Elf64_Sym>(bytes, section.sh_offset + s * sizeof(Elf64_Sym));
      int bind = ELF64_ST_BIND(symbol.st_info);
      if ((symbol.st_shndx != SHN_UNDEF) != defined || (bind != STB_GLOBAL && bind != STB_WEAK)) {
        continue;
      }
      size_t nameOffset = strings.sh_offset + symbol.st_name;
      if (nameOffset >= bytes.size()) throw std::runtime_error("bad symbol name offset");
      // The name runs to its NUL; the string's own terminator stops one that reaches the end of
      // the file.
      visit(std::string(bytes.c_str() + nameOffset), symbol);
    }
  }
}

}  // namespace

std::vector<std::string> ExportedSymbols(const std::string& path) {
  std::vector<std::string> names;
  forEachDynamic(path, true,
                 [&](const std::string& name, const Elf64_Sym&) { names.push_back(name); });
  return names;
}

std::vector<std::string> ImportedSymbols(const std::string& path) {
  std::vector<std::string> names;
  forEachDynamic(path, false,
                 [&](const std::string& name, const Elf64_Sym&) { names.push_back(name); });
  return names;
}

size_t SymbolSize(const std::string& path, const std::string& name) {
  size_t size = 0;
  forEachDynamic(path, true, [&](const std::string& found, const Elf64_Sym& symbol) {
    // An undefined symbol is not visited here, so a name that is only imported gives 0. If a name
    // occurs twice, the last entry wins.
    if (found == name) size = symbol.st_size;
  });
  return size;
}

}  // namespace vexotest
