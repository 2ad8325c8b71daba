// The driver frame: declaration data, loading and unloading, and what
// DriverControl makes of a channel's device node.
#include <cstring>

#include "serial/tests/fixture.h"

namespace qx::serial::test {
namespace {

TEST_F(SerialTest, DeclarationNamesTheDriverAndItsControlProcedure) {
  EXPECT_EQ(std::string(QXSERIAL_DDB.DDB_Name, 8), "QXSERIAL");
  EXPECT_EQ(QXSERIAL_DDB.DDB_Req_Device_Number, UNDEFINED_DEVICE_ID);
  EXPECT_EQ(QXSERIAL_DDB.DDB_Dev_Major_Version, 1);
  EXPECT_EQ(QXSERIAL_DDB.DDB_Dev_Minor_Version, 0);
  EXPECT_EQ(QXSERIAL_DDB.DDB_SDK_Version, 0x040A);
  EXPECT_EQ(QXSERIAL_DDB.DDB_Init_Order, 0x30000000u);
  EXPECT_EQ(QXSERIAL_DDB.DDB_Control_Proc, ProcAddr(QxSerialControl));
  EXPECT_EQ(QXSERIAL_DDB.DDB_V86_API_Proc, 0u);
  EXPECT_EQ(QXSERIAL_DDB.DDB_PM_API_Proc, 0u);
  EXPECT_EQ(QXSERIAL_DDB.DDB_Service_Table_Ptr, 0u);
  EXPECT_STREQ(QxSerialModuleDescription, "QXSERIAL Device");
  EXPECT_STREQ(QxSerialVersionStrings[0], "3.0.000");
  EXPECT_STREQ(QxSerialVersionStrings[1], "3.0.000");
  EXPECT_STREQ(QxSerialVersionStrings[2], "QVX-PCI2x/PE2x Serial Driver");
  EXPECT_STREQ(QxSerialVersionStrings[3], "QVX-PCI2x/PE2x Serial Driver For Win9x");
  EXPECT_EQ(QxSerialVersionStrings[4], nullptr);
}

}  // namespace
}  // namespace qx::serial::test
