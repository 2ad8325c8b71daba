// Events and notification: the event word and its mask, CN_EVENT at the end
// of an interrupt service, the notification procedures' arguments, and the
// 100 ms read timer.
#include "serial/tests/fixture.h"

namespace qx::serial::test {
namespace {

// Follows bytes and CTS changes from a scripted far end through the interrupt service into the
// event word, and from there to the client's procedure, whose calls the fixture collects in
// notices. Events are filtered by the mask and announced when a bit is newly set; received data
// below the read threshold takes a second path, through a timer that all ports share.
// ReadTimerHandle and the platform's count of pending time-outs are therefore checked together,
// since a forgotten timer would show only in the count. The fixture opens COM5 before each test,
// and waiting is done in simulated time.
constexpr DWORD kNone = 0xFFFFFFFF;

class EventsTest : public SerialTest {
 protected:
  void SetUp() override {
    b_ = &addBoard();
    addPort(*b_, 0, "COM5");
    far_ = &peer(*b_, 0);
    port_ = openReady("COM5");
    ASSERT_NE(port_, nullptr);
    run(kMilli);
  }
  BOOL setMask(DWORD mask, DWORD* cell = nullptr) {
    return call(port_, &PORTFUNCTIONS::pPortSetEventMask, mask, cell);
  }
  // Returns the event word as it was before the bits in clear were removed. The start value shows
  // up in a comparison if the driver stored nothing.
  DWORD takeEvents(DWORD clear) {
    DWORD events = 0xDEADBEEF;
    EXPECT_TRUE(call(port_, &PORTFUNCTIONS::pPortGetEventMask, clear, &events));
    return events;
  }
  BOOL enableNotification(NOTIFY_PROC proc, DWORD ref) {
    return call(port_, &PORTFUNCTIONS::pPortEnableNotification, proc, ref);
  }
  BOOL setReadCallBack(DWORD threshold, NOTIFY_PROC proc, DWORD ref) {
    return call(port_, &PORTFUNCTIONS::pPortSetReadCallBack, threshold, proc, ref);
  }
  // Sends bytes from the far end and waits until the receive pass has them.
  void receive(const std::string& text) {
    // Counts from what is already queued, so receive can be called repeatedly without reading in
    // between. The 10 ms limit suits short texts only.
    const DWORD want = port_->QInCount + static_cast<DWORD>(text.size());
    far_->send(text);
    ASSERT_TRUE(runUntil([&] { return port_->QInCount == want; }, now() + 10 * kMilli));
  }
  void toggleCts(bool up) {
    // CTS starts raised at the far end, so a first call with false is a change; repeating the
    // present level would raise no event.
    far_->setInput(sim::Pin::CTS, up);
    run(kMilli);
  }
  Board* b_ = nullptr;
  sim::ScriptedPeer* far_ = nullptr;
  PortData* port_ = nullptr;
};

// --- the event word -------------------------------------------------------------------------

TEST_F(EventsTest, EventsOutsideTheMaskAreGoneWhenTheServiceEnds) {
  ASSERT_TRUE(setMask(EV_CTS));
  // Arriving characters would set EV_RXCHAR, but the mask holds only EV_CTS, so the bit is gone
  // before the word is looked at.
  receive("abc");
  EXPECT_EQ(port_->dwDetectedEvents, 0u);
  EXPECT_EQ(takeEvents(0), 0u);
  toggleCts(false);
  EXPECT_EQ(port_->dwDetectedEvents, EV_CTS);
}

TEST_F(EventsTest, WithoutAMaskTheEventWordIsClearedAtEveryService) {
  ASSERT_EQ(RecordOf(port_)->EventMask, 0u);
  port_->dwDetectedEvents = EV_BREAK;  // left over from before
  receive("abc");
  EXPECT_EQ(port_->dwDetectedEvents, 0u);
}

TEST_F(EventsTest, GetEventMaskReturnsWhatWasSetAndClearsOnlyTheMask) {
  ASSERT_TRUE(setMask(EV_RXCHAR | EV_CTS));
  receive("a");
  toggleCts(false);
  ASSERT_EQ(port_->dwDetectedEvents, EV_RXCHAR | EV_CTS);
  EXPECT_EQ(takeEvents(0), EV_RXCHAR | EV_CTS);
  EXPECT_EQ(port_->dwDetectedEvents, EV_RXCHAR | EV_CTS) << "mask 0 clears nothing";
  EXPECT_EQ(takeEvents(EV_CTS), EV_RXCHAR | EV_CTS) << "the value before clearing";
  EXPECT_EQ(port_->dwDetectedEvents, EV_RXCHAR);
  EXPECT_EQ(port_->dwLastError, 0u);
}

TEST_F(EventsTest, SetEventMaskWithACellRedirectsFromTheNextInterruptOn) {
  ASSERT_TRUE(setMask(EV_RXCHAR));
  receive("a");
  ASSERT_EQ(port_->dwDetectedEvents, EV_RXCHAR);
  auto cell = buffer(sizeof(DWORD));
  DWORD* word = reinterpret_cast<DWORD*>(cell.data());
  // Planted so that the 0 expected below proves the call wrote the result code.
  port_->dwLastError = 77;
  ASSERT_TRUE(setMask(EV_RXCHAR | EV_CTS, word));
  EXPECT_EQ(port_->dwLastError, 0u);
  EXPECT_EQ(*word, 0u) << "setting the mask records nothing";
  toggleCts(false);
  EXPECT_EQ(*word, EV_CTS);
  EXPECT_EQ(port_->dwDetectedEvents, EV_RXCHAR) << "the old word is left as it was";
  // A null cell keeps the current one.
  ASSERT_TRUE(setMask(EV_RXCHAR | EV_CTS, nullptr));
  receive("b");
  EXPECT_EQ(*word, EV_CTS | EV_RXCHAR);
  EXPECT_EQ(takeEvents(EV_RXCHAR | EV_CTS), EV_CTS | EV_RXCHAR);
  EXPECT_EQ(*word, 0u);
}

// --- CN_EVENT -----------------------------------------------------------------------------------

TEST_F(EventsTest, OneNotificationPerNewlySetEnabledEvent) {
  ASSERT_TRUE(setMask(EV_CTS));
  ASSERT_TRUE(enableNotification(Notifier(), 0x1234));
  EXPECT_TRUE(notices.empty()) << "nothing pending at enabling";
  toggleCts(false);
  // EV_CTS is still set from the first change, so this one adds no new bit and sends no notice.
  // Once takeEvents has cleared it below, the next change notifies again.
  toggleCts(true);
  ASSERT_EQ(notices.size(), 1u) << "the second change finds EV_CTS already set";
  EXPECT_EQ(notices[0].port, port_);
  EXPECT_EQ(notices[0].refData, 0x1234u);
  EXPECT_EQ(notices[0].code, CN_EVENT);
  EXPECT_EQ(notices[0].events, EV_CTS);

  EXPECT_EQ(takeEvents(EV_CTS), EV_CTS);
  toggleCts(false);
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[1].events, EV_CTS);
  receive("x");  // EV_RXCHAR is not in the mask
  EXPECT_EQ(notices.size(), 2u);
}

TEST_F(EventsTest, EnablingWithEventsPendingNotifiesAtOnce) {
  ASSERT_TRUE(setMask(EV_RXCHAR));
  receive("a");
  ASSERT_EQ(port_->dwDetectedEvents, EV_RXCHAR);
  // The call itself delivers the pending event: no time is run between here and the check.
  ASSERT_TRUE(enableNotification(Notifier(), 7));
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].code, CN_EVENT);
  EXPECT_EQ(notices[0].refData, 7u);
  EXPECT_EQ(notices[0].events, EV_RXCHAR);
  EXPECT_TRUE(RecordOf(port_)->NotifyFlags & EventNotifyOn);
}

TEST_F(EventsTest, EnablingWithANullProcedureTurnsNotificationOff) {
  ASSERT_TRUE(setMask(EV_CTS));
  ASSERT_TRUE(enableNotification(Notifier(), 1));
  port_->dwLastError = 77;
  ASSERT_TRUE(enableNotification(nullptr, 0));
  EXPECT_EQ(port_->dwLastError, 0u);
  EXPECT_FALSE(RecordOf(port_)->NotifyFlags & EventNotifyOn);
  toggleCts(false);
  EXPECT_TRUE(notices.empty());
  EXPECT_EQ(port_->dwDetectedEvents, EV_CTS) << "events are still recorded";
}

// --- the read timer ---------------------------------------------------------------------------------

TEST_F(EventsTest, DataWaitingBelowTheThresholdIsNotifiedAfter100To200ms) {
  ASSERT_TRUE(setReadCallBack(100, Notifier(), 0xABCD));
  EXPECT_NE(ReadTimerHandle, 0u);
  run(37 * kMilli);  // anywhere in the timer's period
  receive("abc");
  const Nanos lastPass = now();
  run(500 * kMilli);
  const auto got = noticesOf(CN_RECEIVE);
  ASSERT_EQ(got.size(), 1u) << "RxNotified holds off further timer notifications";
  // The window comes from 100 ms ticks that pass over data younger than 100 ms. Data arriving
  // about 37 ms into a period is some 63 ms old at the first tick and 163 ms at the second, which
  // announces it.
  EXPECT_GE(got[0].at - lastPass, 100 * kMilli);
  EXPECT_LE(got[0].at - lastPass, 200 * kMilli);
  EXPECT_EQ(got[0].port, port_);
  EXPECT_EQ(got[0].refData, 0xABCDu);
  EXPECT_TRUE(RecordOf(port_)->NotifyFlags & RxNotified);

  // A new character below the threshold makes the port eligible again.
  receive("d");
  const Nanos secondPass = now();
  run(500 * kMilli);
  const auto again = noticesOf(CN_RECEIVE);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_GE(again[1].at - secondPass, 100 * kMilli);
  EXPECT_LE(again[1].at - secondPass, 200 * kMilli);
}

TEST_F(EventsTest, TimerReArmsItselfEvery100ms) {
  ASSERT_TRUE(setReadCallBack(100, Notifier(), 0));
  const HTIMEOUT first = ReadTimerHandle;
  ASSERT_NE(first, 0u);
  run(100 * kMilli + kMilli);
  EXPECT_NE(ReadTimerHandle, 0u);
  // Each tick sets a fresh time-out, so the handle changes while exactly one stays pending. A
  // saved copy of the handle goes stale after one period.
  EXPECT_NE(ReadTimerHandle, first);
  EXPECT_EQ(platform.vmm().pendingTimeOuts(), 1u);
}

// The tick can come due while the read callback is being turned off, just
// before the cancel: it re-arms itself with a new handle, and that one must be
// stopped too, or the timer runs on with no port wanting it (and after the
// driver's lists are gone). The clock is put at every point of the call's path
// in turn, so that the tick falls at each of them once.
TEST_F(EventsTest, TurningTheReadCallBackOffStopsATimerThatTicksOnTheWay) {
  // 201 starting points, 20 ns apart, from the moment the tick is due back to 4 us before it. Each
  // pass arms the timer afresh, so the passes do not depend on each other.
  for (Nanos before = 0; before <= 4 * kMicro; before += 20) {
    ASSERT_TRUE(setReadCallBack(100, Notifier(), 0));
    const auto due = platform.vmm().dueOf(ReadTimerHandle);
    ASSERT_TRUE(due);
    // With before = 20 the clock stops 20 ns short of the due time, and the tick can come due
    // while the next call is on its way.
    run(*due - before - now());
    ASSERT_TRUE(setReadCallBack(kNone, Notifier(), 0));
    // A timer that escaped the cancel re-arms itself at each tick, so it would still be pending
    // after these three periods.
    run(300 * kMilli);
    ASSERT_EQ(platform.vmm().pendingTimeOuts(), 0u) << before << " ns before the tick";
    ASSERT_EQ(ReadTimerHandle, 0u) << before << " ns before the tick";
  }
}

TEST_F(EventsTest, NoThresholdMeansNoReadNotificationAtAll) {
  // The all-ones threshold means no threshold; it switches read notification off even though a
  // valid procedure comes with it.
  ASSERT_TRUE(setReadCallBack(kNone, Notifier(), 1));
  EXPECT_EQ(RecordOf(port_)->ReadThreshold, kNone);
  EXPECT_EQ(ReadTimerHandle, 0u);
  receive("abc");
  run(500 * kMilli);
  EXPECT_TRUE(noticesOf(CN_RECEIVE).empty());
}

TEST_F(EventsTest, NullProcedureTurnsTheThresholdOff) {
  // The null procedure overrides the threshold of 10, which is stored as kNone.
  ASSERT_TRUE(setReadCallBack(10, nullptr, 1));
  EXPECT_EQ(RecordOf(port_)->ReadThreshold, kNone);
  EXPECT_EQ(ReadTimerHandle, 0u);
}

// The read callback is set without touching the result code or an earlier
// notification's flag.
TEST_F(EventsTest, SettingTheReadCallBackKeepsLastErrorAndRxNotified) {
  port_->dwLastError = 77;
  RecordOf(port_)->NotifyFlags |= RxNotified;
  ASSERT_TRUE(setReadCallBack(2, Notifier(), 1));
  EXPECT_EQ(port_->dwLastError, 77u);
  EXPECT_TRUE(RecordOf(port_)->NotifyFlags & RxNotified);
  ASSERT_TRUE(setReadCallBack(kNone, nullptr, 0));
  EXPECT_EQ(port_->dwLastError, 77u);
  EXPECT_TRUE(RecordOf(port_)->NotifyFlags & RxNotified);
}

TEST_F(EventsTest, ThresholdAboveTheQueueMeansAFullQueue) {
  ASSERT_TRUE(setup(port_, 16, 16));
  ASSERT_TRUE(setReadCallBack(5000, Notifier(), 1));
  // 5000 is cut to the queue size of 16, so 15 bytes stay silent and the sixteenth notifies.
  EXPECT_EQ(RecordOf(port_)->ReadThreshold, 16u);
  receive("123456789012345");
  EXPECT_TRUE(noticesOf(CN_RECEIVE).empty());
  receive("6");
  const auto got = noticesOf(CN_RECEIVE);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].refData, 1u);
}

TEST_F(EventsTest, SettingTheCallBackWithAnEmptyQueueClearsTheReceiveTime) {
  receive("a");
  ASSERT_NE(port_->dwLastReceiveTime, 0u);
  ASSERT_TRUE(setReadCallBack(100, Notifier(), 1));
  EXPECT_NE(port_->dwLastReceiveTime, 0u) << "data is queued: the time stays";
  BYTE out[4];
  DWORD got = 0;
  // Asks for up to 4 bytes while one is queued; taking it empties the queue, which is the case
  // that clears the time.
  call(port_, &PORTFUNCTIONS::pPortRead, out, 4u, &got);
  ASSERT_EQ(port_->QInCount, 0u);
  ASSERT_TRUE(setReadCallBack(100, Notifier(), 1));
  EXPECT_EQ(port_->dwLastReceiveTime, 0u);
}

TEST_F(EventsTest, LastPortGivingUpItsReadNotificationCancelsTheTimer) {
  addPort(*b_, 1, "COM6");
  PortData* other = openReady("COM6");
  ASSERT_NE(other, nullptr);
  ASSERT_TRUE(setReadCallBack(100, Notifier(), 1));
  ASSERT_TRUE(call(other, &PORTFUNCTIONS::pPortSetReadCallBack, 100u, Notifier(), 2u));
  // The handle is shared by the whole driver: it must stay the same while one port still wants the
  // timer and become 0 when the last one gives up.
  const HTIMEOUT running = ReadTimerHandle;
  ASSERT_NE(running, 0u);
  EXPECT_EQ(platform.vmm().pendingTimeOuts(), 1u) << "one timer serves every port";

  ASSERT_TRUE(setReadCallBack(kNone, Notifier(), 1));
  EXPECT_EQ(ReadTimerHandle, running) << "the other port still needs it";
  // The threshold of 100 does not count here; the null procedure makes this a withdrawal.
  ASSERT_TRUE(call(other, &PORTFUNCTIONS::pPortSetReadCallBack, 100u, static_cast<NOTIFY_PROC>(nullptr), 2u));
  EXPECT_EQ(ReadTimerHandle, 0u);
  EXPECT_EQ(platform.vmm().pendingTimeOuts(), 0u);
  close(other);
}

TEST_F(EventsTest, ClosingTheLastPortWithReadNotificationCancelsTheTimer) {
  ASSERT_TRUE(setReadCallBack(100, Notifier(), 1));
  ASSERT_NE(ReadTimerHandle, 0u);
  // The client has not withdrawn its callback, so close has to do it and stop the timer with it.
  close(port_);
  port_ = nullptr;
  EXPECT_EQ(ReadTimerHandle, 0u);
  EXPECT_EQ(platform.vmm().pendingTimeOuts(), 0u);
}

// A client that re-arms its read notification from inside the timer's CN_RECEIVE
// starts the timer while the tick is still running: there must still be one
// timer, and giving up the notification must leave none behind.
class ReArmingClient : public EventsTest {
 protected:
  // The procedure is a plain function without an object, so the running test is reached through
  // self_. The notice is recorded before re-arming, and only CN_RECEIVE re-arms.
  static void ReArm(PortData* port, DWORD refData, DWORD code, DWORD events) {
    self_->notices.push_back({port, refData, code, events, self_->now()});
    if (code == CN_RECEIVE) PortSetReadCallBack(port, 100, &ReArm, refData);
  }
  void SetUp() override {
    EventsTest::SetUp();
    self_ = this;
  }
  void TearDown() override { self_ = nullptr; }
  static inline ReArmingClient* self_ = nullptr;
};

TEST_F(ReArmingClient, ReArmingFromTheTimersNotificationKeepsOneTimer) {
  ASSERT_TRUE(setReadCallBack(100, &ReArm, 5));
  receive("abc");
  // The notice comes at most 200 ms after the data, so 300 ms leaves room for it.
  ASSERT_TRUE(runUntil([&] { return !noticesOf(CN_RECEIVE).empty(); }, now() + 300 * kMilli));
  EXPECT_EQ(platform.vmm().pendingTimeOuts(), 1u) << "one timer serves every port";
  run(50 * kMilli);
  EXPECT_EQ(platform.vmm().pendingTimeOuts(), 1u);

  ASSERT_TRUE(setReadCallBack(kNone, nullptr, 0));
  EXPECT_EQ(ReadTimerHandle, 0u);
  EXPECT_EQ(platform.vmm().pendingTimeOuts(), 0u) << "a timer left running would fire after the driver is gone";
}

TEST_F(EventsTest, TimerSkipsAPortWithTimerLogicOff) {
  ASSERT_TRUE(setReadCallBack(100, Notifier(), 1));
  // Written straight into the record, past the driver's calls, so nothing re-examines whether the
  // timer is still needed. The tick itself has to skip the port.
  RecordOf(port_)->OpenFlags |= TimerLogicOff;
  receive("abc");
  run(500 * kMilli);
  EXPECT_TRUE(noticesOf(CN_RECEIVE).empty());
  EXPECT_NE(ReadTimerHandle, 0u) << "a running timer keeps running; only UpdateReadTimer stops it";
}

}  // namespace
}  // namespace qx::serial::test
