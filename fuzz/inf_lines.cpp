// The uninstaller's recognition of the package's INF copies, on arbitrary file
// contents: binary garbage, no line feeds, NUL bytes, rows cut at every place.
//
// The file is read as the uninstaller reads it (the same code its Windows build
// runs). What it answers must equal a model written independently here over the
// whole contents: pieces of at most 79 bytes, each ending after a line feed at the
// latest, compared as C strings with the rows in turn; the first piece that begins
// with a row decides. Also: a row longer than 79 characters never matches, a
// reported row lies in the file as written, and the single-line matcher agrees with
// a byte-by-byte comparison on any text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "uninstall/inf_lines.h"

namespace {

[[noreturn]] void Fail(const char* what, long a = 0, long b = 0) {
  std::fprintf(stderr, "inf_lines: %s (%ld, %ld)\n", what, a, b);
  std::abort();
}

constexpr std::size_t kPiece = 79;

// The row a piece begins with, compared as the C string it is (up to its first NUL).
int ModelRow(const std::string& piece) {
  const std::string text = piece.substr(0, piece.find('\0'));
  for (int row = 0; row < InfLineTable.count; ++row) {
    const std::string line = InfLineTable.entries[row];
    if (text.compare(0, line.size(), line) == 0) return row + 1;
  }
  return 0;
}

int ModelFileRow(const std::string& contents) {
  std::size_t at = 0;
  while (at < contents.size()) {
    std::size_t end = std::min(contents.size(), at + kPiece);
    const std::size_t lf = contents.find('\n', at);
    if (lf != std::string::npos && lf < end) end = lf + 1;
    const int row = ModelRow(contents.substr(at, end - at));
    if (row) return row;
    at = end;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string contents(reinterpret_cast<const char*>(data), size);

  // The whole file.
  int row = 0;
  if (size > 0) {
    std::string copy = contents;
    FILE* file = fmemopen(copy.data(), copy.size(), "rb");
    if (!file) Fail("fmemopen");
    row = PackageLineRow(file);
    std::fclose(file);
  }
  const int expected = ModelFileRow(contents);
  if (row != expected) Fail("the reading disagrees with the model", row, expected);
  if (row < 0 || row > InfLineTable.count) Fail("row out of range", row);
  if (row) {
    const char* line = InfLineTable.entries[row - 1];
    if (std::strlen(line) > kPiece) Fail("a row longer than one read matched", row);
    if (contents.find(line) == std::string::npos) Fail("the matched row is not in the file", row);
  }

  // One line as a C string, as the matcher is given it: exactly sized, so ASan sees any
  // read past its end.
  const std::size_t length = std::min(size, contents.find('\0'));
  char* text = static_cast<char*>(std::malloc(length + 1));
  std::memcpy(text, data, length);
  text[length] = 0;
  const int lineRow = InfLineRow(text);
  int direct = 0;
  for (int r = 0; r < InfLineTable.count && !direct; ++r) {
    const char* line = InfLineTable.entries[r];
    const std::size_t n = std::strlen(line);
    if (length >= n && std::memcmp(text, line, n) == 0) direct = r + 1;
  }
  if (lineRow != direct) Fail("the line matcher disagrees with a byte comparison", lineRow, direct);
  if (StartsWithInfLine(text) != (lineRow != 0)) Fail("StartsWithInfLine disagrees with InfLineRow", lineRow);
  std::free(text);
  return 0;
}
