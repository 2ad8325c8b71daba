// Console helper for the end-to-end tests: waits for a visible message box with the given caption
// and number of buttons and prints what it says, UTF-8, one line per control:
//   text<TAB>message      button<TAB>label
// Usage: boxtext <caption> <buttons> <timeout ms> [gone]. Exit 0 when found, 1 on timeout.
// With "gone" it waits instead until no such box is left.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// Polls the top-level windows until a dialog with the wanted caption and button count is there, or
// with "gone" until there is none. Each round makes a fresh Box, so nothing is carried over from
// an earlier look. main sets its caption, FindBox stops at the first visible match and has
// CollectControl gather texts and labels, and main then compares the button count.
struct Box {
  std::wstring caption;
  std::vector<std::wstring> texts;
  std::vector<std::wstring> buttons;
  HWND window = nullptr;
};

std::wstring WindowText(HWND window) {
  wchar_t text[1024];
  const int length = GetWindowTextW(window, text, 1024);
  return std::wstring(text, length > 0 ? length : 0);
}

std::wstring ClassOf(HWND window) {
  wchar_t name[64];
  const int length = GetClassNameW(window, name, 64);
  return std::wstring(name, length > 0 ? length : 0);
}

BOOL CALLBACK CollectControl(HWND control, LPARAM param) {
  Box* box = reinterpret_cast<Box*>(param);
  const std::wstring kind = ClassOf(control);
  const std::wstring text = WindowText(control);
  if (!IsWindowVisible(control)) return TRUE;
  if (_wcsicmp(kind.c_str(), L"Button") == 0)
    box->buttons.push_back(text);
  else if (_wcsicmp(kind.c_str(), L"Static") == 0 && !text.empty())
    box->texts.push_back(text);
  return TRUE;
}

BOOL CALLBACK FindBox(HWND window, LPARAM param) {
  Box* box = reinterpret_cast<Box*>(param);
  // #32770 is the window class of Windows dialogs, message boxes included. The caption must match
  // in full and in case.
  if (!IsWindowVisible(window) || ClassOf(window) != L"#32770" || WindowText(window) != box->caption)
    return TRUE;
  box->window = window;
  EnumChildWindows(window, CollectControl, param);
  return FALSE;
}

std::string Utf8(const std::wstring& text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                       nullptr, nullptr);
  std::string bytes(size, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), size, nullptr,
                      nullptr);
  return bytes;
}

std::wstring Wide(const char* text) {
  const int size = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  // With length -1 the size counts the terminating null, so the string is made one shorter; "abc"
  // gives size 4 and length 3.
  std::wstring wide(size > 0 ? size - 1 : 0, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text, -1, wide.data(), size);
  return wide;
}

}  // namespace

int main(int argc, char** argv) {
  const bool untilGone = argc == 5 && strcmp(argv[4], "gone") == 0;
  if (argc != 4 && !untilGone) {
    fprintf(stderr, "usage: boxtext <caption> <buttons> <timeout ms> [gone]\n");
    return 2;
  }
  const size_t wantedButtons = strtoul(argv[2], nullptr, 10);
  const DWORD timeout = strtoul(argv[3], nullptr, 10);
  const DWORD start = GetTickCount();
  for (;;) {
    Box box;
    box.caption = Wide(argv[1]);
    EnumWindows(FindBox, reinterpret_cast<LPARAM>(&box));
    const bool present = box.window && box.buttons.size() == wantedButtons;
    if (untilGone && !present) return 0;
    if (!untilGone && present) {
      std::string out;
      for (const std::wstring& text : box.texts) out += "text\t" + Utf8(text) + "\n";
      for (const std::wstring& label : box.buttons) out += "button\t" + Utf8(label) + "\n";
      // Wine's X11 driver keeps the X window of a top-level window in this property.
      const auto xWindow = reinterpret_cast<ULONG_PTR>(GetPropA(box.window, "__wine_x11_whole_window"));
      if (xWindow) out += "xwindow\t" + std::to_string(xWindow) + "\n";
      DWORD written = 0;
      WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), out.data(), static_cast<DWORD>(out.size()), &written, nullptr);
      return 0;
    }
    if (GetTickCount() - start > timeout) return 1;
    Sleep(100);
  }
}
