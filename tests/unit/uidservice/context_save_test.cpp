#include <gtest/gtest.h>

#include <memory>

#include "RiDizIvo.h"
#include "session/session_handle.h"
#include "session/session_registry.h"

namespace rdz {
namespace {

// The callbacks are empty because only their addresses are compared; the A and B variants show
// whose registration a session holds.
void EventA(QVP2P_HANDLE, int32_t, void *) {}
void EventB(QVP2P_HANDLE, int32_t, void *) {}
void StreamA(QVP2P_HANDLE, int32_t, const void *, uint32_t, void *) {}
void StreamB(QVP2P_HANDLE, int32_t, const void *, uint32_t, void *) {}
void DataA(QVP2P_HANDLE, const void *, uint32_t, void *) {}
void HsrA(QVP2P_HANDLE, const void *, uint32_t, void *) {}

class ContextSaveTest : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so each listing goes before the session it was given.
  std::unique_ptr<SessionHandle> a_ = std::make_unique<SessionHandle>();
  std::unique_ptr<SessionHandle> b_ = std::make_unique<SessionHandle>();
  test_seams::ListedSession listedA_{a_.get()};
  test_seams::ListedSession listedB_{b_.get()};
  // Only the addresses matter: slots 0 to 7 mark the eight registrations of session A, and the
  // tests use 8 and 9 for competing ones.
  int users_[10] = {};

  // Session A with all eight registrations and a time-out of its own.
  void RegisterOnA() {
    QVP2P_HANDLE h = a_.get();
    ASSERT_EQ(QVP2P_SetConnectTimeout(h, 7777), 0);
    ASSERT_EQ(QVP2P_SetEventCallBack(h, EventA, &users_[0]), 0);
    ASSERT_EQ(QVP2P_SetStreamCallBack(h, StreamA, &users_[1]), 0);
    ASSERT_EQ(QVP2P_SetDataCallBack(h, DataA, &users_[2]), 0);
    ASSERT_EQ(QVP2P_SetHSRCallBack(h, HsrA, &users_[3]), 0);
    // EventA and StreamA serve several slots, so the user pointer tells the registrations apart.
    ASSERT_EQ(QVP2P_SetRemoteEventCallBack(h, EventA, &users_[4]), 0);
    ASSERT_EQ(QVP2P_SetRemoteStreamCallBack(h, StreamA, &users_[5]), 0);
    ASSERT_EQ(QVP2P_SetDownloadCallback(h, StreamA, &users_[6]), 0);
    ASSERT_EQ(QVP2P_SetDownloadEventCallback(h, EventA, &users_[7]), 0);
  }
};

TEST_F(ContextSaveTest, SaveExposesTheSessionsBlockInTableOrder) {
  RegisterOnA();
  CallbackContext *block = nullptr;
  ASSERT_EQ(QVP2P_SaveContext(a_.get(), &block), 0);
  // The block is part of the session, so the pointer is valid only while a_ lives and must not be
  // freed.
  ASSERT_EQ(block, &a_->stCallbackContext);
  EXPECT_EQ(block->s32ConnectTimeout, 7777);
  EXPECT_EQ(block->pEventUser, &users_[0]);
  EXPECT_EQ(block->pfnEvent, &EventA);
  EXPECT_EQ(block->pStreamUser, &users_[1]);
  EXPECT_EQ(block->pfnStream, &StreamA);
  EXPECT_EQ(block->pDataUser, &users_[2]);
  EXPECT_EQ(block->pfnData, &DataA);
  EXPECT_EQ(block->pHSRUser, &users_[3]);
  EXPECT_EQ(block->pfnHSR, &HsrA);
}

TEST_F(ContextSaveTest, RestoreCarriesFourRegistrationsAndTheTimeoutToAnotherSession) {
  RegisterOnA();
  QVP2P_HANDLE hb = b_.get();
  // Session B starts with values of its own: the time-out must give way to 7777, the others must
  // survive.
  ASSERT_EQ(QVP2P_SetConnectTimeout(hb, 5000), 0);
  ASSERT_EQ(QVP2P_SetReconnect(hb, 20000), 0);
  ASSERT_EQ(QVP2P_SetDownloadCallback(hb, StreamB, &users_[8]), 0);
  ASSERT_EQ(QVP2P_SetRemoteEventCallBack(hb, EventB, &users_[9]), 0);

  CallbackContext *block = nullptr;
  ASSERT_EQ(QVP2P_SaveContext(a_.get(), &block), 0);
  ASSERT_EQ(QVP2P_RestoreContext(hb, &block), 0);

  EXPECT_EQ(b_->s32ConnectTimeout, 7777);
  EXPECT_EQ(b_->pfnEvent.load(), &EventA);
  EXPECT_EQ(b_->pEventUser.load(), &users_[0]);
  EXPECT_EQ(b_->pfnStream.load(), &StreamA);
  EXPECT_EQ(b_->pStreamUser.load(), &users_[1]);
  EXPECT_EQ(b_->pfnData.load(), &DataA);
  EXPECT_EQ(b_->pDataUser.load(), &users_[2]);
  EXPECT_EQ(b_->pfnHSR.load(), &HsrA);
  EXPECT_EQ(b_->pHSRUser.load(), &users_[3]);
  // Not carried.
  EXPECT_EQ(b_->s32ReconnectInterval, 20000);
  EXPECT_EQ(b_->pfnDownload.load(), &StreamB);
  EXPECT_EQ(b_->pDownloadUser.load(), &users_[8]);
  EXPECT_EQ(b_->pfnRemoteEvent.load(), &EventB);
  EXPECT_EQ(b_->pRemoteEventUser.load(), &users_[9]);
  // A has these two registered and B never did, so null shows that they stayed behind.
  EXPECT_EQ(b_->pfnRemoteStream.load(), nullptr);
  EXPECT_EQ(b_->pfnDownloadEvent.load(), nullptr);
}

TEST_F(ContextSaveTest, RestoringTheSameBlockUndoesLaterRegistrations) {
  RegisterOnA();
  QVP2P_HANDLE h = a_.get();
  CallbackContext *block = nullptr;
  ASSERT_EQ(QVP2P_SaveContext(h, &block), 0);
  // The setters change the live fields but not the saved block, which is why the restore can bring
  // the old values back.
  ASSERT_EQ(QVP2P_SetEventCallBack(h, EventB, &users_[9]), 0);
  ASSERT_EQ(QVP2P_SetStreamCallBack(h, nullptr, nullptr), 0);
  ASSERT_EQ(QVP2P_SetConnectTimeout(h, 1), 0);
  ASSERT_EQ(QVP2P_RestoreContext(h, &block), 0);
  EXPECT_EQ(a_->pfnEvent.load(), &EventA);
  EXPECT_EQ(a_->pEventUser.load(), &users_[0]);
  EXPECT_EQ(a_->pfnStream.load(), &StreamA);
  EXPECT_EQ(a_->pStreamUser.load(), &users_[1]);
  EXPECT_EQ(a_->s32ConnectTimeout, 7777);
}

TEST_F(ContextSaveTest, MissingArgumentsChangeNothing) {
  RegisterOnA();
  CallbackContext *block = nullptr;
  EXPECT_EQ(QVP2P_SaveContext(nullptr, &block), -1);
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(QVP2P_SaveContext(a_.get(), nullptr), -1);
  EXPECT_EQ(a_->stCallbackContext.pfnEvent, nullptr);  // the block is filled only by a save

  ASSERT_EQ(QVP2P_SaveContext(a_.get(), &block), 0);
  EXPECT_EQ(QVP2P_RestoreContext(nullptr, &block), -1);
  EXPECT_EQ(QVP2P_RestoreContext(b_.get(), nullptr), -1);
  // A valid address holding a null block is refused as well.
  CallbackContext *none = nullptr;
  EXPECT_EQ(QVP2P_RestoreContext(b_.get(), &none), -1);
  // Nothing was ever set on session B, so null and 0 are its starting values.
  EXPECT_EQ(b_->pfnEvent.load(), nullptr);
  EXPECT_EQ(b_->s32ConnectTimeout, 0);
}

}  // namespace
}  // namespace rdz
