// The resources of the built uninstall.exe, read from the file itself: the message texts in both
// languages, the manifest that asks for administrator rights, and the version.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

namespace {

// GoogleTest builds a new fixture for each test, so every test maps the executable anew and
// releases it afterwards, and no handle is shared between tests.
class ProgramResources : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string path = UNINSTALL_EXE;
    // The path may arrive with forward slashes, while LoadLibraryExA expects backslashes.
    for (char& c : path)
      if (c == '/') c = '\\';
    path_ = path;
    // These flags map the file for resource access only: no entry point runs and no imports are
    // resolved, so the uninstaller is never started by its own tests.
    module_ = LoadLibraryExA(path_.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module_, nullptr) << path_ << ": error " << GetLastError();
  }
  void TearDown() override {
    // TearDown also runs after the assertion in SetUp has failed, and then there is no module to
    // free.
    if (module_) FreeLibrary(module_);
  }

  // The bytes of one resource in one language; empty when there is none.
  std::string Resource(LPCSTR type, LPCSTR name, WORD language) const {
    HRSRC found = FindResourceExA(module_, type, name, language);
    if (!found) return {};
    HGLOBAL loaded = LoadResource(module_, found);
    const char* data = loaded ? static_cast<const char*>(LockResource(loaded)) : nullptr;
    return data ? std::string(data, SizeofResource(module_, found)) : std::string();
  }

  // String `id` of the table in that language: strings are stored 16 to a block, each as a
  // count of UTF-16 units followed by the units. Absent: an empty string.
  std::wstring String(UINT id, WORD language) const {
    // Blocks are numbered from 1: id 131 gives 131 / 16 + 1 = 9 and index 131 % 16 = 3, so three
    // strings must be stepped over first.
    const std::string block = Resource(RT_STRING, MAKEINTRESOURCEA(id / 16 + 1), language);
    size_t at = 0;
    for (UINT index = 0; index < 16 && at + 2 <= block.size(); ++index) {
      // The count is little-endian. The casts to BYTE keep a byte of 0x80 or more from being
      // sign-extended and spoiling the other half.
      const WORD count = static_cast<WORD>(static_cast<BYTE>(block[at]) | static_cast<BYTE>(block[at + 1]) << 8);
      at += 2;
      // The size check keeps a count that runs past the block from reading beyond its end. An
      // unused slot has count 0 and so gives an empty string.
      if (index == id % 16 && at + 2u * count <= block.size())
        return std::wstring(reinterpret_cast<const wchar_t*>(block.data() + at), count);
      at += 2u * count;
    }
    return {};
  }

  // Kept beside the module because the version functions take a file name, not a module handle.
  std::string path_;
  HMODULE module_ = nullptr;
};

constexpr WORD English = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);  // 1033
constexpr WORD Japanese = MAKELANGID(LANG_JAPANESE, SUBLANG_DEFAULT);   // 1041

TEST_F(ProgramResources, MessageTextsInEnglishAndJapanese) {
  static_assert(English == 1033 && Japanese == 1041, "language ids");
  struct {
    UINT id;
    const wchar_t* english;
    const wchar_t* japanese;
  } const texts[] = {
      {131, L"Uninstaller for 32bit OS", L"32bit用のアンインストーラです。"},
      {132, L"Do you want to uninstall?", L"アンインストールしますか？"},
      {133, L"The device has been uninstalled. Please PC reboot.", L"アンインストールが完了しました。再起動してください。"},
      {134, L"The device information is not found.", L"デバイス情報が見つかりません。"},
      {135, L"OS not supported.", L"サポートしていないOSです。"},
  };
  for (const auto& text : texts) {
    // A missing string comes back empty and so fails here against the expected text.
    EXPECT_EQ(String(text.id, English), text.english) << "string " << text.id;
    EXPECT_EQ(String(text.id, Japanese), text.japanese) << "string " << text.id;
    // Every text the program loads fits its buffer of 100 characters with the terminator.
    EXPECT_LT(String(text.id, English).size(), 100u) << "string " << text.id;
    EXPECT_LT(String(text.id, Japanese).size(), 100u) << "string " << text.id;
  }
}

TEST_F(ProgramResources, ManifestRequiresAdministratorRights) {
  // Unlike FindResourceExA, this call takes the name before the type, and it names no language, so
  // the manifest may be stored under any.
  HRSRC found = FindResourceA(module_, MAKEINTRESOURCEA(1), RT_MANIFEST);
  ASSERT_NE(found, nullptr) << "no manifest with id 1";
  // Resource data carries no terminator, so the length has to come from SizeofResource.
  const std::string manifest(static_cast<const char*>(LockResource(LoadResource(module_, found))),
                             SizeofResource(module_, found));
  ASSERT_FALSE(manifest.empty()) << "no manifest with id 1";
  for (const char* piece : {"name=\"Uninstall.exe\"", "type=\"win64\"", "version=\"1.0.0.0\"",
                            "<requestedExecutionLevel level=\"requireAdministrator\" uiAccess=\"false\"/>"})
    EXPECT_NE(manifest.find(piece), std::string::npos) << piece;
}

TEST_F(ProgramResources, VersionIs1001WithItsInternalName) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA(path_.c_str(), &ignored);
  ASSERT_GT(size, 0u);
  std::string info(size, '\0');
  ASSERT_TRUE(GetFileVersionInfoA(path_.c_str(), 0, size, info.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  // The root block holds the fixed version numbers. The returned pointer points into info, which
  // must stay alive and unresized while it is used.
  ASSERT_TRUE(VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &length));
  // Each half packs two 16-bit numbers: 0x00010000 is 1.0 and 0x00000001 is 0.1, together 1.0.0.1.
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);
  EXPECT_EQ(fixed->dwFileVersionLS, 0x00000001u);
  EXPECT_EQ(fixed->dwProductVersionMS, 0x00010000u);
  EXPECT_EQ(fixed->dwProductVersionLS, 0x00000001u);
  struct {
    const char* name;
    const char* value;
  } const strings[] = {{"FileVersion", "1.0.0.1"}, {"ProductVersion", "1.0.0.1"}, {"InternalName", "uninstall"}};
  for (const auto& s : strings) {
    char* value = nullptr;
    // The table name joins language 0409 (US English) and code page 04b0 (1200, Unicode) in hex. A
    // failed lookup must stop the test, since value would still be null.
    ASSERT_TRUE(VerQueryValueA(info.data(), (std::string("\\StringFileInfo\\040904b0\\") + s.name).c_str(),
                               reinterpret_cast<void**>(&value), &length))
        << s.name;
    EXPECT_STREQ(value, s.value) << s.name;
  }
}

}  // namespace
