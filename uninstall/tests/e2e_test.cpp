// The real uninstall.exe under Wine on a virtual X server: its message boxes are found with
// xdotool, answered with keys, read back with the boxtext helper, and what it removed is checked
// in the Wine prefix.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Drives uninstall.exe through its message boxes as a user would and then checks which files,
// devices and registry keys are left. A test plants its state through the Uninstaller fixture,
// calls RunUninstaller once and compares the Outcome with what it planted. RunUninstaller starts
// the program in a child process, because the boxes have to be read and answered while it runs.
// Commands go through Shell, which quotes nothing itself, so Wine and Host build their lines with
// Join. The fixture's lists of planted files, devices and keys are what TearDown undoes.
const std::string WineEnv = UNINSTALL_WINE_ENV;
const std::string State = UNINSTALL_WINE_STATE;
const std::string Win64 = UNINSTALL_WIN64_DIR;
const std::string Artifacts = UNINSTALL_ARTIFACTS;
const std::string Caption = "PCI2X/PE2X Uninstall";
// Built from State, so it has to stay below it: constants in one source file are initialised in
// the order they are written.
const fs::path WindowsDir = fs::path(State) / "prefix" / "drive_c" / "windows";

// Inside single quotes the shell takes every character literally except the quote itself, which
// has to close the string, stand escaped and open it again: it's becomes 'it'\''s'.
std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Quotes each word on its own, so the backslashes, ampersands and asterisks in registry keys and
// hardware ids reach the program unchanged.
std::string Join(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& word : words) line += (line.empty() ? "" : " ") + Quote(word);
  return line;
}

struct Output {
  // Stays -1 when no temporary file could be made, so such a run cannot pass for a success.
  int status = -1;
  std::string text;
};

// Runs a command and collects its output through a file: Wine may leave helper processes behind
// that would hold a pipe open.
Output Shell(const std::string& command) {
  Output out;
  char path[] = "/tmp/uninstall-e2e-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return out;
  close(fd);
  const int status = std::system((command + " </dev/null >" + Quote(path) + " 2>&1").c_str());
  // A command ended by a signal has no exit code and is reported as -1.
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream file(path, std::ios::binary);
  out.text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  unlink(path);
  return out;
}

// A Windows program under Wine, bounded in time.
Output Wine(const std::vector<std::string>& args, int seconds = 30) {
  return Shell(Join({WineEnv, State, "run", std::to_string(seconds)}) + " " + Join(args));
}

// A host program (xdotool, import) on the tests' X server.
Output Host(const std::vector<std::string>& args, int seconds = 30) {
  return Shell(Join({WineEnv, State, "exec", std::to_string(seconds)}) + " " + Join(args));
}

std::string Exe(const char* name) { return Win64 + "/" + name; }

// The running test's name as a file name: a parameterised test's name holds a slash.
std::string ArtifactName() {
  std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  for (char& c : name)
    if (c == '/') c = '-';
  return name;
}

// Lets the file lists keep their Windows spelling: "inf\\Qxpci.inf" becomes inf/Qxpci.inf below
// the prefix's windows directory.
fs::path InWindows(const std::string& relative) {
  std::string path = relative;
  for (char& c : path)
    if (c == '\\') c = '/';
  return WindowsDir / path;
}

void Plant(const std::string& relative, const std::string& content = "package file\r\n", bool readOnly = false) {
  const fs::path path = InWindows(relative);
  fs::create_directories(path.parent_path());
  // A read-only file left at this path could not be opened for writing, so the owner's write
  // permission is given back first.
  if (fs::exists(path)) fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
  std::ofstream(path, std::ios::binary) << content;
  // Done after the write, when the temporary stream has already closed the file. Wine shows a file
  // without write permission as read-only to Windows programs.
  if (readOnly)
    fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
}

bool Planted(const std::string& relative) { return fs::exists(InWindows(relative)); }

// Uses the error code form, so a file that the uninstaller has already deleted raises no
// exception. It also removes an empty directory, which is how PlantDirectory's work is cleaned up.
void Unplant(const std::string& relative) {
  std::error_code ignored;
  fs::remove(InWindows(relative), ignored);
}

const std::vector<std::string> NtFiles = {
    "inf\\Qxpci.inf",         "inf\\Qxpci.pnf",      "inf\\Qxser.inf",
    "inf\\Qxser.pnf",         "inf\\QxGpx.inf",      "inf\\QxGpx.pnf",
    "syswow64\\qxui.dll",     "syswow64\\drivers\\mpcom64.sys", "syswow64\\drivers\\Gpxlink64.sys",
};

const std::vector<std::string> Win9xFiles = {
    "inf\\other\\NIVRA Systems,Inc.Qxpci.inf", "inf\\other\\NIVRA Systems,Inc.Qxser.inf",
    "inf\\Qxpci.inf", "inf\\Qxpci.pnf", "inf\\Qxser.inf", "inf\\Qxser.pnf",
    "system\\Qxserial.vxd", "system\\Qxmf.vxd", "system\\Qxserui.dll",
};

// The text that marks an inf copy as the package's own. Tests plant it and OtherInf under
// oemNN.inf names, and only the copies with this text are expected to go.
const std::string PackageInf = "[Strings]\r\nOEMPNP0501.DeviceDesc \t= \"QVX-PCI24 Communications Port\"\r\n";
const std::string OtherInf = "[Version]\r\nSignature=\"$Windows NT$\"\r\n";

// One message box as boxtext reads it.
struct Box {
  std::string text;
  std::vector<std::string> buttons;
  std::string xWindow;  // the X window Wine shows it in, as xdotool names windows
};

Box ParseBox(const std::string& listing) {
  Box box;
  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("text\t", 0) == 0) box.text += line.substr(5);
    if (line.rfind("button\t", 0) == 0) box.buttons.push_back(line.substr(7));
    if (line.rfind("xwindow\t", 0) == 0) box.xWindow = line.substr(8);
  }
  return box;
}

struct Session {
  std::string language;      // LC_ALL for Wine, empty for the default (English)
  std::string confirmKey;    // what the user types at the confirmation
};

struct Outcome {
  Box confirmation;
  bool finalShown = false;
  Box final;
  int exitStatus = -1;
  int deviceSearches = 0;    // SetupAPI searches over all devices, 14 per removal pass
  std::string failure;
};

class Uninstaller : public ::testing::Test {
 protected:
  // Runs after a failed assertion too, so one test's leftovers do not reach the next. Results are
  // not checked, because the uninstaller has often removed the same things already.
  void TearDown() override {
    for (const std::string& file : planted_) Unplant(file);
    for (const std::string& instance : devices_) Wine({Exe("devtool.exe"), "remove", instance});
    for (const std::string& key : keys_) Wine({"reg", "delete", key, "/f"});
  }

  void PlantAll(const std::vector<std::string>& files, bool readOnly = false) {
    for (const std::string& file : files) {
      Plant(file, "package file\r\n", readOnly);
      planted_.push_back(file);
    }
  }
  // A directory where a package file would be: its deletion fails.
  void PlantDirectory(const std::string& relative) {
    // A regular file in the way would keep the directory from being created. The path may then be
    // in planted_ twice, which does no harm because Unplant ignores a missing file.
    Unplant(relative);
    fs::create_directories(InWindows(relative));
    planted_.push_back(relative);
  }
  void PlantInf(const std::string& name, const std::string& content) {
    Plant("inf\\" + name, content);
    planted_.push_back("inf\\" + name);
  }

  std::string AddDevice(const std::string& name, const std::vector<std::string>& ids) {
    std::vector<std::string> args = {Exe("devtool.exe"), "add", name};
    args.insert(args.end(), ids.begin(), ids.end());
    const Output out = Wine(args);
    EXPECT_EQ(out.status, 0) << out.text;
    // devtool prints the new id on a line of its own, which ends in CR LF under Windows, so the id
    // is cut at the first of either.
    std::string instance = out.text.substr(0, out.text.find_first_of("\r\n"));
    devices_.push_back(instance);
    return instance;
  }
  static bool DeviceExists(const std::string& instance) {
    const Output out = Wine({Exe("devtool.exe"), "list"});
    EXPECT_EQ(out.status, 0) << out.text;
    // The character after the id has to be the tab before its hardware ids or the line's CR.
    // Without it, an id ending in \0001 would also be found inside one ending in \00012.
    return out.text.find(instance + "\t") != std::string::npos ||
           out.text.find(instance + "\r") != std::string::npos;
  }

  // Creates the key and, when a driver is given, a Driver value that names a key below Class, such
  // as "Ports\\0000". It does not note the key for removal; callers pass the key or a parent of it
  // to ForgetKeyLater.
  void AddKey(const std::string& key, const std::string& driver = "") {
    std::vector<std::string> args = {"reg", "add", key, "/f"};
    if (!driver.empty()) args.insert(args.end(), {"/v", "Driver", "/d", driver});
    const Output out = Wine(args);
    EXPECT_EQ(out.status, 0) << key << ": " << out.text;
  }
  // reg delete takes the subkeys along, so naming one common parent is enough to clean up a whole
  // branch.
  void ForgetKeyLater(const std::string& key) { keys_.push_back(key); }
  static bool KeyExists(const std::string& key) { return Wine({"reg", "query", key}).status == 0; }

  void RunAsWindowsVersion(const std::string& version) {
    // Settings below AppDefaults apply to the program of that name only, so devtool, boxtext and
    // reg keep the prefix's own Windows version.
    const std::string key = "HKCU\\Software\\Wine\\AppDefaults\\uninstall.exe";
    AddKey(key);
    // ASSERT leaves only this function, not the test that called it. That is one reason why tests
    // check HasFailure() before they start the uninstaller.
    ASSERT_EQ(Wine({"reg", "add", key, "/v", "Version", "/d", version, "/f"}).status, 0);
    ForgetKeyLater(key);
  }

  // Waits until the X server shows the box's window: Wine maps it a moment after the box exists.
  static bool Shown(const std::string& xWindow) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      std::istringstream windows(Host({"xdotool", "search", "--onlyvisible", "--name", "^" + Caption + "$"}, 10).text);
      for (std::string window; std::getline(windows, window);)
        if (window == xWindow) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // Screenshot of the box for the test's artifacts.
  static void Shoot(const std::string& window, const std::string& stage) {
    const Output geometry = Host({"xdotool", "getwindowgeometry", "--shell", window});
    int x = 0, y = 0, width = 0, height = 0;
    std::istringstream lines(geometry.text);
    for (std::string line; std::getline(lines, line);) {
      // The --shell form prints NAME=value lines. Each sscanf changes its variable only on the
      // line with its own name, so all four can be tried on every line.
      sscanf(line.c_str(), "X=%d", &x);
      sscanf(line.c_str(), "Y=%d", &y);
      sscanf(line.c_str(), "WIDTH=%d", &width);
      sscanf(line.c_str(), "HEIGHT=%d", &height);
    }
    fs::create_directories(Artifacts);
    const std::string name = ArtifactName();
    // A box of 300 by 150 at 10,20 gives "300x150+10+20", which is cut out of a picture of the
    // whole screen.
    const std::string crop = std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(x) +
                             "+" + std::to_string(y);
    // The result is not looked at: a missing screenshot does not fail a test.
    Host({"import", "-window", "root", "-crop", crop, "+repage", Artifacts + "/" + name + "-" + stage + ".png"});
  }

  // Generous: Wine starts the program slowly on a loaded machine (a parallel build, a fuzz run),
  // and a box that shows ends the wait at once.
  static bool ReadBox(int buttons, Box* box) {
    // boxtext's own 45 seconds are shorter than the 60 for the whole command, so a missing box
    // normally ends with boxtext's status 1 rather than with the command being cut off.
    const Output out = Wine({Exe("boxtext.exe"), Caption, std::to_string(buttons), "45000"}, 60);
    *box = ParseBox(out.text);
    return out.status == 0;
  }

  // Types the key into the box until it goes away. Both boxes have the same caption, so the key
  // goes to the X window of the box that was read, never to one found by its name: a key meant for
  // the confirmation must not answer the final box when the confirmation is slow to go. A key sent
  // while Wine is still taking the focus can be lost, hence the retries; focusing a window that is
  // gone fails, and then no key is typed.
  static bool Answer(const Box& box, const std::string& key, const std::string& stage, std::string* failure) {
    if (box.xWindow.empty() || !Shown(box.xWindow)) {
      *failure += "the " + stage + " box's X window (" + box.xWindow + ") is not shown; ";
      return false;
    }
    Shoot(box.xWindow, stage);
    for (int attempt = 0; attempt < 3; ++attempt) {
      Host({"xdotool", "windowfocus", "--sync", box.xWindow, "key", key}, 10);
      if (Wine({Exe("boxtext.exe"), Caption, std::to_string(box.buttons.size()), "15000", "gone"}).status == 0)
        return true;
    }
    *failure += "the " + stage + " box did not take the key " + key + "; ";
    return false;
  }

  Outcome RunUninstaller(const Session& run) {
    Outcome outcome;
    fs::create_directories(Artifacts);
    const std::string name = ArtifactName();
    const std::string trace = Artifacts + "/" + name + "-trace.log";
    std::string command = "WINEDEBUG=-all,trace+setupapi ";
    if (!run.language.empty()) command += "LC_ALL=" + run.language + " ";
    command += Join({WineEnv, State, "run", "90", Exe("uninstall.exe")}) + " >/dev/null 2>" + Quote(trace);
    // A box left over from an earlier run would be read as this run's.
    if (Wine({Exe("boxtext.exe"), Caption, "2", "10000", "gone"}).status != 0 ||
        Wine({Exe("boxtext.exe"), Caption, "1", "10000", "gone"}).status != 0) {
      outcome.failure = "a box of an earlier run still shows; ";
      return outcome;
    }
    // Its own process group, so that a run that does not end is stopped with Wine's process in it.
    const pid_t child = fork();
    if (child == 0) {
      setpgid(0, 0);
      execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    setpgid(child, child);

    if (!ReadBox(2, &outcome.confirmation)) outcome.failure = "no confirmation box; ";
    if (outcome.failure.empty() && Answer(outcome.confirmation, run.confirmKey, "confirm", &outcome.failure) &&
        run.confirmKey != "n") {
      outcome.finalShown = ReadBox(1, &outcome.final);
      if (!outcome.finalShown)
        outcome.failure += "no final box; ";
      else
        Answer(outcome.final, "Return", "final", &outcome.failure);
    }

    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (waitpid(child, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(-child, SIGTERM);
        waitpid(child, &status, 0);
        outcome.failure += " uninstall.exe did not end";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    outcome.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;

    // Wine's SetupAPI trace names every device search; the uninstaller's own are over all
    // classes (flags 4) with no class and no enumerator.
    std::ifstream log(trace);
    for (std::string line; std::getline(log, line);)
      if (line.find("SetupDiGetClassDevsExW (null) (null) 0000000000000000 0x00000004") != std::string::npos)
        ++outcome.deviceSearches;
    return outcome;
  }

  std::vector<std::string> planted_;
  std::vector<std::string> devices_;
  std::vector<std::string> keys_;
};

const char ConfirmEn[] = "Do you want to uninstall?";
const char DoneEn[] = "The device has been uninstalled. Please PC reboot.";
const char NotFoundEn[] = "The device information is not found.";
const char NotSupportedEn[] = "OS not supported.";

TEST_F(Uninstaller, AnswerNoRemovesNothingAndShowsNoSecondBox) {
  PlantAll(NtFiles);
  PlantInf("oem40.inf", PackageInf);
  // Device names and oemNN numbers differ from test to test, so a leftover of one is not taken for
  // another's.
  const std::string device = AddDevice("QXE2EA", {"OEMPORT"});
  // The set-up helpers record failures without ending the test, so it stops here rather than run
  // the uninstaller on a half-made state.
  ASSERT_FALSE(HasFailure());

  const Outcome outcome = RunUninstaller({"", "n"});

  ASSERT_EQ(outcome.failure, "");
  EXPECT_EQ(outcome.confirmation.text, ConfirmEn);
  EXPECT_EQ(outcome.confirmation.buttons, (std::vector<std::string>{"&Yes", "&No"}));
  EXPECT_EQ(outcome.exitStatus, 0) << "the program ends by itself after No";
  // No search at all shows that the program did not even look for devices before the answer.
  EXPECT_EQ(outcome.deviceSearches, 0);
  for (const std::string& file : NtFiles) EXPECT_TRUE(Planted(file)) << file;
  EXPECT_TRUE(Planted("inf\\oem40.inf"));
  EXPECT_TRUE(DeviceExists(device));
}

TEST_F(Uninstaller, NtRemovesDevicesInfCopiesAndFiles) {
  PlantAll(NtFiles);
  // Replaces one of the files just planted with a read-only copy, which has to be deleted like the
  // rest. PlantAll has already noted its path for cleanup.
  Plant("syswow64\\qxui.dll", "read-only", true);
  PlantInf("oem41.inf", PackageInf);
  // Does not hold the package's text itself; it is expected to go because the inf of the same name
  // does.
  PlantInf("oem41.pnf", "precompiled");
  PlantInf("oem42.inf", OtherInf);
  const std::string port = AddDevice("QXE2EB", {"OEMPORT"});
  const std::string board = AddDevice("QXE2EC", {"PCI\\VEN_13A8&DEV_0154&SUBSYS_60027C3A&REV_01",
                                                 "PCI\\VEN_13A8&DEV_0154&SUBSYS_60027C3A"});
  // Begins with the package's id OEMPORT but is longer, so a comparison by prefix would wrongly
  // remove it.
  const std::string decoy = AddDevice("QXE2ED", {"OEMPORT25"});
  ASSERT_FALSE(HasFailure());

  const Outcome outcome = RunUninstaller({"", "Return"});

  ASSERT_EQ(outcome.failure, "");
  EXPECT_EQ(outcome.final.text, DoneEn);
  EXPECT_EQ(outcome.final.buttons, (std::vector<std::string>{"OK"}));
  EXPECT_EQ(outcome.exitStatus, 0);
  // One pass makes 14 searches. The first removes the port and the board, the second finds nothing
  // more, and 2 x 14 is 28.
  EXPECT_EQ(outcome.deviceSearches, 28) << "a pass that removed devices is followed by one more";
  EXPECT_FALSE(DeviceExists(port));
  EXPECT_FALSE(DeviceExists(board));
  EXPECT_TRUE(DeviceExists(decoy));
  for (const std::string& file : NtFiles) EXPECT_FALSE(Planted(file)) << file;
  EXPECT_FALSE(Planted("inf\\oem41.inf"));
  EXPECT_FALSE(Planted("inf\\oem41.pnf"));
  EXPECT_TRUE(Planted("inf\\oem42.inf"));
}

TEST_F(Uninstaller, NtWithoutDevicesStillDeletesFilesAndSaysNotFound) {
  PlantAll(NtFiles);
  PlantInf("oem43.inf", PackageInf);
  ASSERT_FALSE(HasFailure());

  // "y" is the access key of the &Yes button; the tests that send Return rely on Yes being the
  // default button.
  const Outcome outcome = RunUninstaller({"", "y"});

  ASSERT_EQ(outcome.failure, "");
  EXPECT_EQ(outcome.final.text, NotFoundEn);
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(outcome.deviceSearches, 14) << "exactly one pass over the 14 ids";
  for (const std::string& file : NtFiles) EXPECT_FALSE(Planted(file)) << file;
  EXPECT_FALSE(Planted("inf\\oem43.inf"));
}

// A package file that cannot be deleted does not change the message: it is the devices'.
TEST_F(Uninstaller, NtFileThatCannotBeDeletedIsPassedOver) {
  PlantAll(NtFiles);
  // Takes the place of the file that PlantAll put there, so that exactly one entry of NtFiles
  // cannot be deleted.
  PlantDirectory("inf\\Qxpci.inf");
  const std::string port = AddDevice("QXE2EF", {"OEMPORT"});
  ASSERT_FALSE(HasFailure());

  const Outcome outcome = RunUninstaller({"", "Return"});

  ASSERT_EQ(outcome.failure, "");
  EXPECT_EQ(outcome.final.text, DoneEn);
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_FALSE(DeviceExists(port));
  // Asks for a directory, not just for something at that path, to show that the obstacle itself
  // was left in place.
  EXPECT_TRUE(fs::is_directory(InWindows("inf\\Qxpci.inf")));
  for (const std::string& file : NtFiles)
    if (file != "inf\\Qxpci.inf") {
      EXPECT_FALSE(Planted(file)) << file;
    }
}

TEST_F(Uninstaller, JapaneseTexts) {
  const std::string port = AddDevice("QXE2EE", {"GPXLINKPCI20RD"});
  ASSERT_FALSE(HasFailure());

  const Outcome outcome = RunUninstaller({"ja_JP.UTF-8", "Return"});

  ASSERT_EQ(outcome.failure, "");
  EXPECT_EQ(outcome.confirmation.text, "アンインストールしますか？");
  // The labels come from Wine's own translation of message boxes, so only their number is checked.
  EXPECT_EQ(outcome.confirmation.buttons.size(), 2u);
  EXPECT_EQ(outcome.final.text, "アンインストールが完了しました。再起動してください。");
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_FALSE(DeviceExists(port));
}

// Windows 9x keeps devices under HKLM\ENUM and their drivers under the Class key.
const std::string Enum = "HKLM\\ENUM\\";
const std::string Class = "HKLM\\System\\CurrentControlSet\\Services\\Class\\";
const std::string Board = "PCI\\VEN_13A8&DEV_0154&SUBSYS_60027C3A&REV_03";
// One revision past the last that is tried, 08, and otherwise the same board as Board.
const std::string BoardOutOfRange = "PCI\\VEN_13A8&DEV_0154&SUBSYS_60027C3A&REV_09";

class Win9xUninstaller : public Uninstaller {
 protected:
  // Builds the registry that the Windows 9x tests share: devices below Enum, each naming its
  // driver key below Class, next to keys that have to survive. No board within the revision range
  // is added; each test decides that for itself.
  void SetUp() override {
    RunAsWindowsVersion("win98");
    // The port children of a board and their drivers.
    AddKey(Enum + "PCI20\\*PNP0501\\1400000", "Ports\\0000");
    AddKey(Enum + "PCI24\\*PNP0501\\1400100", "Ports\\0001");
    AddKey(Enum + "PCI24\\*PNP0501\\1400101", "Ports\\0002");
    // A key below the instance, as is Settings below a driver, so removal has to take subkeys
    // along.
    AddKey(Enum + "PCI24\\*PNP0501\\1400101\\LogConfig");
    AddKey(Class + "Ports\\0000");
    AddKey(Class + "Ports\\0001");
    AddKey(Class + "Ports\\0002\\Settings");
    AddKey(Class + "Ports\\0003");  // another port's driver
    AddKey(Class + "MultiFunction\\0000");
    // Has an existing driver key, so if this board is left alone, it is because of its revision
    // and not because its removal failed.
    AddKey(Enum + BoardOutOfRange + "\\BUS_00&DEV_0B&FUNC_00", "MultiFunction\\0001");
    AddKey(Class + "MultiFunction\\0001");
    // These parents cover every key added above and the boards that tests add later.
    for (const char* key : {"HKLM\\ENUM\\PCI20", "HKLM\\ENUM\\PCI24", "HKLM\\ENUM\\PCI",
                            "HKLM\\System\\CurrentControlSet\\Services\\Class"})
      ForgetKeyLater(key);
    PlantAll(Win9xFiles);
    Plant("system\\Qxmf.vxd", "read-only", true);
    PlantAll({"syswow64\\qxui.dll"});  // the NT-family build's file is no business of 9x
  }
};

TEST_F(Win9xUninstaller, OneBoardRevisionIsEnoughToRemoveChildrenAndFiles) {
  // Names the driver key MultiFunction\0000 that SetUp made, so both the board and its driver can
  // go.
  AddKey(Enum + Board + "\\BUS_00&DEV_0A&FUNC_00", "MultiFunction\\0000");
  ASSERT_FALSE(HasFailure());

  const Outcome outcome = RunUninstaller({"", "Return"});

  ASSERT_EQ(outcome.failure, "");
  EXPECT_EQ(outcome.final.text, DoneEn);
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(outcome.deviceSearches, 0) << "no SetupAPI on Windows 9x";
  // The children are checked at the *PNP0501 level: the key above the instances has to go as well,
  // not only the instances.
  for (const std::string& key : {Enum + Board, Enum + "PCI20\\*PNP0501", Enum + "PCI24\\*PNP0501",
                                 Class + "MultiFunction\\0000", Class + "Ports\\0000", Class + "Ports\\0001",
                                 Class + "Ports\\0002"})
    EXPECT_FALSE(KeyExists(key)) << key;
  EXPECT_TRUE(KeyExists(Enum + BoardOutOfRange)) << "revisions stop at 08";
  EXPECT_TRUE(KeyExists(Class + "MultiFunction\\0001"));
  EXPECT_TRUE(KeyExists(Class + "Ports\\0003"));
  for (const std::string& file : Win9xFiles) EXPECT_FALSE(Planted(file)) << file;
  EXPECT_TRUE(Planted("syswow64\\qxui.dll"));
}

// Without a board key, or with one whose removal fails (its instance names no driver), there is
// no find: nothing else is touched and the message says nothing was found.
class Win9xNoBoard : public Win9xUninstaller, public ::testing::WithParamInterface<bool> {};

TEST_P(Win9xNoBoard, NothingElseIsRemoved) {
  // Adds the board without a Driver value, which is the case where its removal fails.
  if (GetParam()) AddKey(Enum + Board + "\\BUS_00&DEV_0A&FUNC_00");
  ASSERT_FALSE(HasFailure());

  const Outcome outcome = RunUninstaller({"", "y"});

  ASSERT_EQ(outcome.failure, "");
  EXPECT_EQ(outcome.final.text, NotFoundEn);
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_TRUE(KeyExists(Enum + "PCI20\\*PNP0501\\1400000"));
  EXPECT_TRUE(KeyExists(Enum + "PCI24\\*PNP0501\\1400101\\LogConfig"));
  EXPECT_TRUE(KeyExists(Class + "Ports\\0000"));
  for (const std::string& file : Win9xFiles) EXPECT_TRUE(Planted(file)) << file;
}

// The lambda's result becomes part of the test's name, as in NothingElseIsRemoved/WithoutABoard.
// That slash is what ArtifactName replaces.
INSTANTIATE_TEST_SUITE_P(Boards, Win9xNoBoard, ::testing::Values(false, true), [](const auto& info) {
  return std::string(info.param ? "BoardKeyThatFailsToGo" : "WithoutABoard");
});

// Once a board was removed, neither a port child's failed removal nor a file that cannot be
// deleted changes the outcome: everything else goes and the message is the done one.
TEST_F(Win9xUninstaller, AChildOrFileThatFailsAfterTheBoardIsPassedOver) {
  AddKey(Enum + Board + "\\BUS_00&DEV_0A&FUNC_00", "MultiFunction\\0000");
  // Sits beside SetUp's 1400000 below the same parent, so one child can be removed and the other
  // cannot.
  AddKey(Enum + "PCI20\\*PNP0501\\1400001");  // names no driver: this child's removal fails
  PlantDirectory("system\\Qxserui.dll");
  ASSERT_FALSE(HasFailure());

  const Outcome outcome = RunUninstaller({"", "Return"});

  ASSERT_EQ(outcome.failure, "");
  EXPECT_EQ(outcome.final.text, DoneEn);
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_FALSE(KeyExists(Enum + Board));
  EXPECT_FALSE(KeyExists(Class + "MultiFunction\\0000"));
  EXPECT_TRUE(KeyExists(Enum + "PCI20\\*PNP0501\\1400001")) << "its removal failed";
  EXPECT_FALSE(KeyExists(Class + "Ports\\0000")) << "its sibling's driver went before the failure";
  EXPECT_FALSE(KeyExists(Enum + "PCI24\\*PNP0501")) << "the other child's removal is still made";
  EXPECT_TRUE(fs::is_directory(InWindows("system\\Qxserui.dll")));
  for (const std::string& file : Win9xFiles)
    if (file != "system\\Qxserui.dll") {
      EXPECT_FALSE(Planted(file)) << file;
    }
}

// Both boards, at the first and the last revision tried, and no port children: every revision of
// both boards is looked at after the first find, and the children's keys that are missing do not
// stop the file deletions.
TEST_F(Uninstaller, Win9xRemovesEveryBoardRevisionFromZeroToEight) {
  RunAsWindowsVersion("win98");
  // The two boards differ in device and subsystem number, and each stands at one end of the range
  // 00 to 08.
  const std::string first = "PCI\\VEN_13A8&DEV_0152&SUBSYS_60017C3A&REV_00";
  const std::string last = "PCI\\VEN_13A8&DEV_0154&SUBSYS_60027C3A&REV_08";
  AddKey(Enum + first + "\\BUS_00&DEV_0A&FUNC_00", "MultiFunction\\0000");
  AddKey(Enum + last + "\\BUS_00&DEV_0B&FUNC_00", "MultiFunction\\0001");
  AddKey(Class + "MultiFunction\\0000");
  AddKey(Class + "MultiFunction\\0001");
  AddKey(Class + "MultiFunction\\0002");  // another board's driver
  for (const char* key : {"HKLM\\ENUM\\PCI", "HKLM\\System\\CurrentControlSet\\Services\\Class"}) ForgetKeyLater(key);
  PlantAll(Win9xFiles);
  ASSERT_FALSE(HasFailure());
  // This test uses the plain fixture, without the port children of Win9xUninstaller, and makes
  // sure that none are left over from its tests.
  ASSERT_FALSE(KeyExists(Enum + "PCI20")) << "no port children for this case";
  ASSERT_FALSE(KeyExists(Enum + "PCI24")) << "no port children for this case";

  const Outcome outcome = RunUninstaller({"", "Return"});

  ASSERT_EQ(outcome.failure, "");
  EXPECT_EQ(outcome.final.text, DoneEn);
  EXPECT_EQ(outcome.exitStatus, 0);
  for (const std::string& key : {Enum + first, Enum + last, Class + "MultiFunction\\0000", Class + "MultiFunction\\0001"})
    EXPECT_FALSE(KeyExists(key)) << key;
  EXPECT_TRUE(KeyExists(Class + "MultiFunction\\0002"));
  for (const std::string& file : Win9xFiles) EXPECT_FALSE(Planted(file)) << file;
}

TEST_F(Uninstaller, UnknownPlatformIsNotSupported) {
  // Wine reports platform 0 (Win32s) for this version.
  RunAsWindowsVersion("win31");
  PlantAll(NtFiles);
  PlantInf("oem44.inf", PackageInf);
  ASSERT_FALSE(HasFailure());

  const Outcome outcome = RunUninstaller({"", "Return"});

  // An empty failure also shows that the two-button confirmation came first and was answered: the
  // platform is reported only afterwards.
  ASSERT_EQ(outcome.failure, "");
  EXPECT_EQ(outcome.final.text, NotSupportedEn);
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(outcome.deviceSearches, 0);
  for (const std::string& file : NtFiles) EXPECT_TRUE(Planted(file)) << file;
  EXPECT_TRUE(Planted("inf\\oem44.inf"));
}

}  // namespace
