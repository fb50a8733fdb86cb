// The lines layer with the real phone against sipp registrars on 127.0.0.1: two LINE_CFG rows register
// with digest authentication, one is refused, and a client's change of a line re-registers it elsewhere
// (un-REGISTER at the old registrar, REGISTER with the new credentials at the new one).
#include <cstring>

#include "common/platform/settings.h"
#include "cp_sipp_fixture.h"
#include "test_lines_fixture.h"

using namespace lines_test;
using fake_cp::Sipp;
using fake_cp::wait_until;

namespace {

// A registrar on 127.0.0.1:port playing the scenario sipp_cp/<name>.
Sipp registrar(const std::string& dir, const std::string& name, int port, const Sipp::Keys& keys) {
  const std::string file = Sipp::scenario(dir, name, keys, port);
  return Sipp(file + ".out", Sipp::options(file, port));
}

bool registered_with(int line_cfg_id, int registered, int code) {
  LINE_STATE st{};
  return qx_srv_lines_get_line_state_by_cfg(line_cfg_id, &st) == 0 && st.registered == registered &&
         st.reg_state_code == code;
}

void put(char* field, size_t size, const std::string& value) {
  memset(field, 0, size);
  memcpy(field, value.data(), std::min(value.size(), size - 1));
}

class LinesSippTest : public testing::Test {
 protected:
  void SetUp() override {
    if (system("command -v sipp >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "sipp is not installed";
    }
    ASSERT_EQ(settings_set(SETTINGS_SIP_BIND_ADDRESS, "127.0.0.1"), 0);
    db_notify_init();
    ASSERT_EQ(db_open(cnf_context(), "config", &DB_CONFIG_DESCRIPTOR, DB_OPEN_FILE), 0);
    ASSERT_EQ(rtdb_init(), 0);
    recorder().take();
    recorder().decision = 0;
    qx_srv_lines_set_phone_ops(nullptr);  // the real phone
  }
  void TearDown() override {
    qx_srv_lines_free();
    db_notify_shutdown();
    rtdb_close();
    db_close(cnf_context());
  }
  SCRATCH_DIR dir_;
};

}  // namespace

TEST_F(LinesSippTest, LinesRegisterAreRefusedAndFollowAClientsChange) {
  const int port_a = free_port();
  const int port_b = free_port();
  const int port_c = free_port();
  ASSERT_TRUE(port_a > 0 && port_b > 0 && port_c > 0);
  Sipp registrar_a = registrar(dir_.path(), "lines_registrar.xml", port_a, {{"@USER@", "lift7"}, {"@PASS@", "s3cret"}});
  Sipp refuser_b = registrar(dir_.path(), "lines_reg_403.xml", port_b, {});
  Sipp registrar_c = registrar(dir_.path(), "lines_registrar.xml", port_c, {{"@USER@", "lift7"}, {"@PASS@", "n3w"}});
  ASSERT_EQ(registrar_a.await_port(port_a), "") << registrar_a.output();
  ASSERT_EQ(refuser_b.await_port(port_b), "") << refuser_b.output();
  ASSERT_EQ(registrar_c.await_port(port_c), "") << registrar_c.output();

  LINES_CFG lines = lines_cfg_row();
  ASSERT_EQ(cnf_insert(TABLE_TYPE_LINES_CFG, &lines, nullptr), 1);
  const int a = insert_line_cfg(line_cfg("127.0.0.1:" + std::to_string(port_a), "lift7", "s3cret", 1));
  const int b = insert_line_cfg(line_cfg("127.0.0.1:" + std::to_string(port_b), "lift8", "pw", 1));
  ASSERT_EQ(qx_srv_lines_start(recording_callbacks(), 512, (dir_.path() + "/pjsip.log").c_str(), dir_.path().c_str()),
            0);

  ASSERT_TRUE(wait_until([&] { return registered_with(a, LINE_REGISTERED, 200); }, 15000)) << registrar_a.output();
  ASSERT_TRUE(wait_until([&] { return registered_with(b, LINE_NOT_REGISTERED, 403); }, 15000)) << refuser_b.output();
  LINE_STATE sb = state_of_cfg(b);
  EXPECT_EQ(TEXT_OF(sb, reg_state_string), "Forbidden");
  const int line_a = state_of_cfg(a).line_id;
  EXPECT_GT(line_a, 0);
  EXPECT_EQ(recorder().count("reg " + std::to_string(line_a) + " 1"), 1);
  EXPECT_EQ(recorder().count("reg " + std::to_string(sb.line_id) + " 0"), 1);
  EXPECT_EQ(refuser_b.wait(10000), 0) << refuser_b.output();

  // a client moves line A to another registrar with a new password (the TCP server thread's dispatch)
  LINE_CFG row{};
  ASSERT_EQ(qx_srv_lines_get_line_cfg(a, &row), 0);
  put(row.server, sizeof row.server, "127.0.0.1:" + std::to_string(port_c));
  put(row.password, sizeof row.password, "n3w");
  ASSERT_EQ(cnf_update(TABLE_TYPE_LINE_CFG, &row), 1);
  db_notify_dispatch();

  EXPECT_EQ(registrar_a.wait(15000), 0) << registrar_a.output();  // its un-REGISTER arrived
  ASSERT_TRUE(wait_until(
      [&] {
        LINE_STATE st{};
        return qx_srv_lines_get_line_state_by_cfg(a, &st) == 0 && st.registered == LINE_REGISTERED &&
               TEXT_OF(st, server) == "127.0.0.1:" + std::to_string(port_c);
      },
      15000))
      << registrar_c.output();
  EXPECT_EQ(TEXT_OF(state_of_cfg(a), password), "");

  // the stop unregisters the line at its new registrar
  qx_srv_lines_stop();
  EXPECT_EQ(registrar_c.wait(15000), 0) << registrar_c.output();
}
