// The manager on a real database, started as the server starts it and driven by the virtual-time phone,
// which plays the lines layer.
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
    start_manager();
  }
  void TearDown() override {
    stop_manager();
    phone_.reset();
    CpDbTest::TearDown();
  }

  FakeCpPhone& phone() { return *phone_; }

  std::unique_ptr<FakeCpPhone> phone_;
};

}  // namespace fake_cp
