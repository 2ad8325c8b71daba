// The INF reader and the choice of a driver for a device's ids.
#include <gtest/gtest.h>

#include "sim/machine/inf.h"
#include "sim/machine/installation.h"

namespace qx::sim {
namespace {

constexpr const char* kHeader = "[Version]\r\nSignature=\"$CHICAGO$\"\r\nClass=Ports\r\n";

InfFile parse(const std::string& body) { return InfFile::parse(std::string(kHeader) + body, "t.inf"); }

// One text covers the line syntax: a quoted comma stays in its field, a doubled quote gives one
// quote, a semicolon starts a comment, a trailing backslash joins the next line, and %name% is
// replaced from the strings section.
TEST(InfFile, ReadsSectionsFieldsQuotesCommentsAndStrings) {
  InfFile inf = parse(
      "[strings]\r\n"
      "Mfg=\"Maker, Inc.\"\r\n"
      "Desc \t= \"Port \"\"A\"\"\"\r\n"
      "[Models]\r\n"
      "%Desc%=Install, ID\\ONE ; the first model\r\n"
      "%Mfg%=Other, \"a,b\", \\\r\n"
      "   ID\\TWO\r\n"
      "Loose, line\r\n"
      "[MODELS]\r\n"
      "Percent=100%%\r\n");
  ASSERT_TRUE(inf.hasSection("models"));
  auto models = inf.section("Models");
  // Three lines come from [Models] and one from [MODELS]: section names compare without case, and
  // a repeated section adds to the first.
  ASSERT_EQ(models.size(), 4u);
  EXPECT_EQ(*models[0].key, "Port \"A\"");
  EXPECT_EQ(models[0].fields, (std::vector<std::string>{"Install", "ID\\ONE"}));
  EXPECT_EQ(models[0].number, 8);
  EXPECT_EQ(*models[1].key, "Maker, Inc.");
  EXPECT_EQ(models[1].fields, (std::vector<std::string>{"Other", "a,b", "ID\\TWO"}));
  EXPECT_EQ(models[1].number, 9);
  // Without an equals sign there is no key, and the whole line is split into fields.
  EXPECT_FALSE(models[2].key.has_value());
  EXPECT_EQ(models[2].fields, (std::vector<std::string>{"Loose", "line"}));
  // A doubled percent sign is a literal one, not the start of a string name.
  EXPECT_EQ(models[3].fields.front(), "100%");
  EXPECT_EQ(inf.string("MFG"), "Maker, Inc.");
  EXPECT_EQ(inf.value("version", "CLASS"), "Ports");
  EXPECT_TRUE(inf.section("Absent").empty());
}

TEST(InfFile, AcceptsBareLineFeedsAndTheOtherWin9xSignature) {
  InfFile inf = InfFile::parse("[Version]\nSignature=$Windows 95$\n[A]\nx=1\n", "lf.inf");
  EXPECT_EQ(inf.value("A", "x"), "1");
}

using namespace std::literals;

// The text is a string_view so that a case can carry a NUL byte; line is the 1-based line the
// error must report.
struct BadInf {
  std::string_view text;
  int line;
  const char* message;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the expected message for
// a parameter instead of its raw bytes.
void PrintTo(const BadInf& c, std::ostream* os) { *os << c.message; }

class InfErrors : public testing::TestWithParam<BadInf> {};

TEST_P(InfErrors, NameFileAndLine) {
  const BadInf& c = GetParam();
  try {
    InfFile::parse(c.text, "bad.inf");
    FAIL() << "accepted: " << c.text;
  } catch (const InfError& e) {
    EXPECT_EQ(e.file(), "bad.inf");
    EXPECT_EQ(e.line(), c.line);
    EXPECT_NE(std::string(e.what()).find("bad.inf:" + std::to_string(c.line) + ": "), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Inf, InfErrors,
    testing::Values(BadInf{"x=1\n[Version]\nSignature=$CHICAGO$\n", 1, "outside any section"},
                    BadInf{"[Version\nSignature=$CHICAGO$\n", 1, "without ']'"},
                    BadInf{"[Version] x\n", 1, "text after"},
                    BadInf{"[]\n", 1, "empty section"},
                    BadInf{"[Version]\nSignature=\"$CHICAGO$\n", 2, "unterminated"},
                    BadInf{"[Version]\nSignature=$CHICAGO$\n[A]\nx=%Nope%\n", 4, "not in [Strings]: Nope"},
                    BadInf{"[Version]\nSignature=$CHICAGO$\n[A]\nx=50%\n", 4, "unmatched"},
                    BadInf{"[Version]\nSignature=$CHICAGO$\n[Strings]\nK=a\nk=b\n", 5, "defined twice"},
                    BadInf{"[Version]\nSignature=$CHICAGO$\n[Strings]\nno equals\n", 4, "without '='"},
                    BadInf{"[Version]\nClass=Ports\n", 1, "Signature"},
                    BadInf{"[Version]\nSignature=\"$Windows NT$\"\n", 1, "not a Windows 9x INF"},
                    BadInf{"[Version]\nSignature=$CHICAGO$\n[A]\nx=1 \\\n", 4, "continuation at the end"},
                    BadInf{"[Version]\nSignature=$CHICAGO$\n[A]\nx=\0\n"sv, 4, "NUL"}));

TEST(InfFile, LoadNamesAMissingFileOrDirectory) {
  try {
    InfFile::load("/nonexistent/dir/x.inf");
    FAIL() << "loaded";
  } catch (const InfError& e) {
    EXPECT_STREQ(e.what(), "/nonexistent/dir/x.inf:0: cannot open the file");
  }
  try {
    InstallationData::loadDirectory("/nonexistent/dir");
    FAIL() << "loaded";
  } catch (const InfError& e) {
    EXPECT_STREQ(e.what(), "/nonexistent/dir:0: no such directory of INF files");
  }
}

// Generic is listed before Exact on purpose for the lookup below: a search that took the first
// matching model in file order would return the wrong one. Exact also lists a second id,
// DEV\COMPAT, which must lead to the same install section.
const char* kDriverInf =
    "[Manufacturer]\n%Mfg%=Models\n"
    "[Models]\n"
    "%Generic%=Generic, DEV\\ANY\n"
    "%Exact%=Exact, DEV\\ANY&REV_01, DEV\\COMPAT\n"
    "[Generic]\nAddReg=Generic.Reg\n"
    "[Generic.Reg]\nHKR,,DevLoader,,loader.vxd\n"
    "[Exact]\nCopyFiles=Exact.Files, @extra.dll\nAddReg=Exact.Reg\n"
    "[Exact.Files]\nexact.vxd\n"
    "[Exact.Reg]\nHKR,,DevLoader,,*vcomm\nHKR,,Bytes,1,10,08,0,ff\nHKR,Sub,Word,0x10001,0x1234\n"
    "[Strings]\nMfg=Maker\nGeneric=Generic device\nExact=Exact device\n";

TEST(InstallationData, TakesTheMostSpecificIdFirstAndReadsTheInstallSection) {
  InstallationData data;
  data.add(parse(kDriverInf));
  // The caller orders ids from most to least specific. Both models match one of these, and the
  // position in this list decides, not the position in the INF.
  std::vector<std::string> ids{"DEV\\ANY&REV_01", "DEV\\ANY"};
  auto m = data.find(ids);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->description, "Exact device");
  EXPECT_EQ(m->matchedId, "DEV\\ANY&REV_01");
  EXPECT_EQ(m->manufacturer, "Maker");
  EXPECT_EQ(m->className, "Ports");
  EXPECT_EQ(m->installSection, "Exact");
  // Exact.Files names a section whose lines are file names, while the @ prefix names a file
  // directly and is stripped.
  EXPECT_EQ(m->copyFiles, (std::vector<std::string>{"exact.vxd", "extra.dll"}));
  ASSERT_EQ(m->addReg.size(), 3u);
  EXPECT_EQ(m->driverValue("devloader"), "*vcomm");
  // Flags 1 give type 3, REG_BINARY; the remaining fields are hexadecimal bytes, and a single
  // digit such as 0 is a full byte.
  EXPECT_EQ(m->addReg[1].type, 3u);
  EXPECT_EQ(m->addReg[1].data, (std::vector<std::uint8_t>{0x10, 0x08, 0x00, 0xFF}));
  EXPECT_EQ(m->addReg[2].subKey, "Sub");
  // Flags 0x10001 give type 4, REG_DWORD, and 0x1234 is stored as four little-endian bytes: 34 12
  // 00 00.
  EXPECT_EQ(m->addReg[2].type, 4u);
  EXPECT_EQ(m->addReg[2].data, (std::vector<std::uint8_t>{0x34, 0x12, 0, 0}));

  auto generic = data.find(std::string("dev\\any"));  // ids compare without case
  ASSERT_TRUE(generic);
  EXPECT_EQ(generic->driverValue("DevLoader"), "loader.vxd");
  EXPECT_EQ(data.find(std::string("DEV\\COMPAT"))->description, "Exact device");
  // An id that no model lists gives an empty result, not an exception.
  EXPECT_FALSE(data.find(std::string("DEV\\OTHER")));
}

struct BadInstall {
  const char* body;
  const char* message;
};

void PrintTo(const BadInstall& c, std::ostream* os) { *os << c.message; }

class InstallErrors : public testing::TestWithParam<BadInstall> {};

// The add() call stands outside the try block, so an InfError thrown there would fail the test:
// these faults must surface only in find(), when the model chain is followed.
TEST_P(InstallErrors, AreReportedWhenTheModelIsChosen) {
  InstallationData data;
  data.add(parse(GetParam().body));
  try {
    data.find(std::string("DEV\\X"));
    FAIL() << "accepted";
  } catch (const InfError& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("t.inf:"), std::string::npos) << e.what();
  }
}

// The cases walk down the chain that find() follows: manufacturer, models section, model line,
// install section, then the AddReg and CopyFiles sections and the fields of a registry line. Each
// body is complete up to the link under test, so an earlier link cannot raise the error instead.
INSTANTIATE_TEST_SUITE_P(
    Inf, InstallErrors,
    testing::Values(BadInstall{"[Manufacturer]\nM=Models\n", "models section missing"},
                    BadInstall{"[Manufacturer]\nM=Models\n[Models]\nD=Missing, DEV\\X\n", "install section missing"},
                    BadInstall{"[Manufacturer]\nM=Models\n[Models]\nD, DEV\\X\n", "model line needs"},
                    BadInstall{"[Manufacturer]\nM=Models\n[Models]\nD=I, DEV\\X\n[I]\nAddReg=R\n", "AddReg section missing"},
                    BadInstall{"[Manufacturer]\nM=Models\n[Models]\nD=I, DEV\\X\n[I]\nCopyFiles=F\n", "CopyFiles section missing"},
                    BadInstall{"[Manufacturer]\nM=Models\n[Models]\nD=I, DEV\\X\n[I]\nAddReg=R\n[R]\nHKR,,V,7,x\n",
                               "flags not supported"},
                    BadInstall{"[Manufacturer]\nM=Models\n[Models]\nD=I, DEV\\X\n[I]\nAddReg=R\n[R]\nHKR,,V,1,1G\n",
                               "not hexadecimal"},
                    BadInstall{"[Manufacturer]\nM=Models\n[Models]\nD=I, DEV\\X\n[I]\nAddReg=R\n[R]\nHKR,,V,z\n",
                               "not a number"},
                    BadInstall{"[Manufacturer]\nM=Models\n[Models]\nD=I, DEV\\X\n[I]\nAddReg=R\n[R]\nHKR\n",
                               "needs root, subkey and name"}));

}  // namespace
}  // namespace qx::sim
