// The package's installation data: both INF files parse, bind the boards to the
// enumerator and the children to VCOMM with the port driver, and keep the lines by
// which the uninstaller recognises their installed copies.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "sim/machine/installation.h"
#include "uninstall/inf_lines.h"

namespace qx::sim {
namespace {

const std::filesystem::path kInfDir = QX_INF_DIR;

std::string readBytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Board {
  const char* id;
  const char* description;
};

class BoardBinding : public testing::TestWithParam<Board> {};

// A board is looked up with the ids its PCI function reports, most specific first.
TEST_P(BoardBinding, LoadsTheEnumeratorAsDeviceLoader) {
  InstallationData data = InstallationData::loadDirectory(kInfDir);
  const std::string exact = GetParam().id;
  std::vector<std::string> ids{exact + "&REV_01", exact, exact.substr(0, exact.find("&SUBSYS"))};
  auto m = data.find(ids);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->infName, "Qxpci.inf");
  EXPECT_EQ(m->matchedId, exact);
  EXPECT_EQ(m->description, GetParam().description);
  EXPECT_EQ(m->className, "MultiFunction");
  EXPECT_EQ(m->manufacturer, "NIVRA Systems,Inc.");
  EXPECT_EQ(m->driverValue("DevLoader"), "Qxmf.vxd");
  EXPECT_EQ(m->copyFiles, std::vector<std::string>{"Qxmf.vxd"});
}

void PrintTo(const Board& b, std::ostream* os) { *os << b.id; }

INSTANTIATE_TEST_SUITE_P(
    Inf, BoardBinding,
    testing::Values(Board{"PCI\\VEN_13A8&DEV_0152&SUBSYS_60017C3A", "QVX-PCI20 Dual Port Serial PCI Board"},
                    Board{"PCI\\VEN_13A8&DEV_0154&SUBSYS_60027C3A", "QVX-PCI24 4 Port Serial PCI Board"},
                    Board{"PCI\\VEN_13A8&DEV_0152&SUBSYS_60027C3A", "QVX-PE20 Dual Port Serial PCIExpress Board"},
                    Board{"PCI\\VEN_13A8&DEV_0154&SUBSYS_60037C3A", "QVX-PE24 4 Port Serial PCIExpress Board"},
                    Board{"PCI\\VEN_13A8&DEV_0152&SUBSYS_60037C3A", "QVX-PCI20RD Dual Port Serial PCI Board"}));

TEST(PackageInf, ABoardOfAnotherSubsystemOrVendorIsNotTaken) {
  InstallationData data = InstallationData::loadDirectory(kInfDir);
  std::vector<std::string> ids{"PCI\\VEN_13A8&DEV_0154&SUBSYS_12345678", "PCI\\VEN_13A8&DEV_0154",
                               "PCI\\VEN_1234&DEV_0154&SUBSYS_60027C3A"};
  EXPECT_FALSE(data.find(ids));
}

TEST(PackageInf, ChildrenArePortsDrivenByTheSerialDriverThroughVcomm) {
  InstallationData data = InstallationData::loadDirectory(kInfDir);
  for (const char* id : {"PCI20\\*PNP0501", "PCI24\\*PNP0501", "pci20\\*pnp0501"}) {
    auto m = data.find(std::string(id));
    ASSERT_TRUE(m) << id;
    EXPECT_EQ(m->infName, "Qxser.inf");
    EXPECT_EQ(m->className, "Ports");
    EXPECT_EQ(m->driverValue("DevLoader"), "*vcomm");
    EXPECT_EQ(m->driverValue("PortDriver"), "Qxserial.vxd");
    EXPECT_EQ(m->copyFiles, std::vector<std::string>{"Qxserial.vxd"});
    bool trigger = false;
    for (const RegistryEntry& e : m->addReg)
      if (e.name == "TriggerLevel") {
        trigger = true;
        EXPECT_EQ(e.type, 3u);
        EXPECT_EQ(e.data, (std::vector<std::uint8_t>{0x10, 0x08, 0x00, 0x00}));
      }
    EXPECT_TRUE(trigger);
  }
  EXPECT_EQ(data.find(std::string("PCI20\\*PNP0501"))->description, "QVX-PCI20 Communications Port");
  EXPECT_EQ(data.find(std::string("PCI24\\*PNP0501"))->description, "QVX-PCI24 Communications Port");
}

// A row of the uninstaller's InfLineTable, by number, and the file that carries it.
struct Row {
  const char* file;
  int number;
  std::size_t length;
};

class RecognisedLine : public testing::TestWithParam<Row> {};

// The uninstaller reads installed INF copies in pieces of at most 79 characters
// and compares each piece's beginning with its rows, byte for byte. Every row the
// file carries must therefore start a line exactly.
TEST_P(RecognisedLine, StartsALineByteForByte) {
  const Row& r = GetParam();
  ASSERT_EQ(InfLineTable.count, 14);
  const std::string row = InfLineTable.entries[r.number - 1];
  ASSERT_EQ(row.size(), r.length);
  std::string text = readBytes(kInfDir / r.file);
  ASSERT_FALSE(text.empty());
  std::size_t at = text.find("\r\n" + row);
  ASSERT_NE(at, std::string::npos) << row;
  EXPECT_EQ(text.substr(at + 2 + r.length, 2), "\r\n") << "the row is the whole line";
}

void PrintTo(const Row& r, std::ostream* os) { *os << "row " << r.number << " of " << r.file; }

INSTANTIATE_TEST_SUITE_P(
    Inf, RecognisedLine,
    testing::Values(Row{"Qxser.inf", 1, 56}, Row{"Qxser.inf", 3, 60}, Row{"Qxser.inf", 4, 60},
                    Row{"Qxser.inf", 5, 66}, Row{"Qxpci.inf", 6, 71}, Row{"Qxpci.inf", 7, 68},
                    Row{"Qxpci.inf", 9, 78}, Row{"Qxpci.inf", 10, 80}));

TEST(PackageInf, LinesEndWithCarriageReturnAndLineFeed) {
  for (const char* name : {"Qxpci.inf", "Qxser.inf"}) {
    std::string text = readBytes(kInfDir / name);
    ASSERT_FALSE(text.empty()) << name;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') {
        ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << name << " byte " << i;
      }
    }
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n") << name;
  }
}

// The uninstaller's own reading of an installed copy (the same code its Windows build
// runs): the number of the first row it recognises, 0 for none.
int FirstRecognisedRow(const std::filesystem::path& file) {
  FILE* f = fopen(file.c_str(), "rb");
  if (!f) return -1;
  const int row = PackageLineRow(f);
  fclose(f);
  return row;
}

int FirstRecognisedRowInText(std::string text) {
  FILE* f = fmemopen(text.data(), text.size(), "rb");
  if (!f) return -1;
  const int row = PackageLineRow(f);
  fclose(f);
  return row;
}

TEST(PackageInf, TheUninstallerRecognisesBothFiles) {
  EXPECT_EQ(FirstRecognisedRow(kInfDir / "Qxpci.inf"), 6);
  EXPECT_EQ(FirstRecognisedRow(kInfDir / "Qxser.inf"), 1);
  EXPECT_EQ(FirstRecognisedRowInText("[Version]\r\nSignature=\"$CHICAGO$\"\r\n"), 0);
}

}  // namespace
}  // namespace qx::sim
