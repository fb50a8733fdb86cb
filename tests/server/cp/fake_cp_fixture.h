// The manager on a real database, driven by the virtual-time phone: the processors are registered as at
// start, the lines layer is played by FakeCpPhone.
#pragma once

#include "fake_cp_db.h"
#include "fake_cp_phone.h"
#include "server/cp/qx_srv_call_processor_manager.h"

namespace fake_cp {

class CpmTest : public CpDbTest {
 protected:
  void SetUp() override {
    CpDbTest::SetUp();
    phone_ = std::make_unique<FakeCpPhone>();
    qx_srv_cpm_test_begin();
  }
  void TearDown() override {
    qx_srv_cpm_test_end();
    phone_.reset();
    CpDbTest::TearDown();
  }

  FakeCpPhone& phone() { return *phone_; }

  std::unique_ptr<FakeCpPhone> phone_;
};

}  // namespace fake_cp
