// The records the drivers exchange with the platform keep their 32-bit
// layouts in the 64-bit build: sizes and the offsets the drivers rely on.
#include <gtest/gtest.h>

#include <cstddef>

#include "platform/platform.h"

namespace {

struct Layout {
  const char* what;
  std::size_t actual, expected;
};

TEST(Records, SizesAndOffsetsAreThoseOfThe32BitPlatform) {
  const Layout table[] = {
      {"sizeof PortData", sizeof(PortData), 148},
      {"PortData.PDfunctions", offsetof(PortData, PDfunctions), 4},
      {"PortData.dwLastError", offsetof(PortData, dwLastError), 12},
      {"PortData.dwDetectedEvents", offsetof(PortData, dwDetectedEvents), 48},
      {"PortData.dwCommError", offsetof(PortData, dwCommError), 52},
      {"PortData.bMSRShadow", offsetof(PortData, bMSRShadow), 56},
      {"PortData.LossByte", offsetof(PortData, LossByte), 59},
      {"PortData.QInAddr", offsetof(PortData, QInAddr), 60},
      {"PortData.QOutAddr", offsetof(PortData, QOutAddr), 80},
      {"PortData.ValidPortData", offsetof(PortData, ValidPortData), 100},
      {"PortData.PDCommTimeouts", offsetof(PortData, PDCommTimeouts), 108},
      {"PortData.dwLastReceiveTime", offsetof(PortData, dwLastReceiveTime), 136},
      {"sizeof _DCB", sizeof(_DCB), 48},
      {"_DCB.BitMask", offsetof(_DCB, BitMask), 8},
      {"_DCB.wFlags", offsetof(_DCB, wFlags), 20},
      {"_DCB.ByteSize", offsetof(_DCB, ByteSize), 22},
      {"_DCB.EvtChar1", offsetof(_DCB, EvtChar1), 29},
      {"_DCB.RlsTimeout", offsetof(_DCB, RlsTimeout), 32},
      {"_DCB.TxDelay", offsetof(_DCB, TxDelay), 44},
      {"sizeof _COMSTAT", sizeof(_COMSTAT), 12},
      {"sizeof COMMPROP", sizeof(COMMPROP), 64},
      {"COMMPROP.dwMaxBaud", offsetof(COMMPROP, dwMaxBaud), 20},
      {"COMMPROP.wSettableData", offsetof(COMMPROP, wSettableData), 40},
      {"COMMPROP.wcProvChar", offsetof(COMMPROP, wcProvChar), 60},
      {"sizeof DCB", sizeof(DCB), 28},
      {"DCB.Flags", offsetof(DCB, Flags), 8},
      {"DCB.XonLim", offsetof(DCB, XonLim), 14},
      {"DCB.EvtChar", offsetof(DCB, EvtChar), 25},
      {"sizeof COMMCONFIG", sizeof(COMMCONFIG), 52},
      {"COMMCONFIG.dcb", offsetof(COMMCONFIG, dcb), 8},
      {"COMMCONFIG.dwProviderSubType", offsetof(COMMCONFIG, dwProviderSubType), 36},
      {"sizeof CMCONFIG", sizeof(CMCONFIG), 220},
      {"CMCONFIG.dMemBase", offsetof(CMCONFIG, dMemBase), 4},
      {"CMCONFIG.dMemLength", offsetof(CMCONFIG, dMemLength), 40},
      {"CMCONFIG.bIRQRegisters", offsetof(CMCONFIG, bIRQRegisters), 178},
      {"sizeof MEM_RESOURCE", sizeof(MEM_RESOURCE), 36},
      {"MEM_RANGE.MR_nBytes", offsetof(MEM_RESOURCE, MEM_Data[0].MR_nBytes), 20},
      {"sizeof IRQ_DES", sizeof(IRQ_DES), 8},
      {"IRQ_DES.IRQD_Alloc_Num", offsetof(IRQ_DES, IRQD_Alloc_Num), 2},
      {"sizeof VPICD_IRQ_Descriptor", sizeof(VPICD_IRQ_Descriptor), 32},
      {"VPICD_IRQ_Descriptor.VID_Options", offsetof(VPICD_IRQ_Descriptor, VID_Options), 2},
      {"VPICD_IRQ_Descriptor.VID_Hw_Int_Ref", offsetof(VPICD_IRQ_Descriptor, VID_Hw_Int_Ref), 28},
      {"sizeof VxD_Desc_Block", sizeof(VxD_Desc_Block), 0x38},
      {"VxD_Desc_Block.DDB_Name", offsetof(VxD_Desc_Block, DDB_Name), 12},
      {"VxD_Desc_Block.DDB_Control_Proc", offsetof(VxD_Desc_Block, DDB_Control_Proc), 24},
  };
  for (const Layout& l : table) EXPECT_EQ(l.actual, l.expected) << l.what;
}

}  // namespace
