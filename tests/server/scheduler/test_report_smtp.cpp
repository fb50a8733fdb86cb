// A report e-mail as the SMTP server receives it (aiosmtpd on loopback).
#include <gtest/gtest.h>

#include "test_report_fixture.h"

namespace {

using report_test::local_time;
using report_test::ReportTest;

constexpr char BOM[] = "\xEF\xBB\xBF";

using ReportSmtp = ReportTest;

TEST_F(ReportSmtp, InstantAlarmReportArrivesWithItsAttachment) {
  email_test::SmtpSink sink;
  ASSERT_TRUE(sink.start(dir_ + "/sink")) << "the SMTP test peers did not start";
  testing::internal::CaptureStdout();
  store_smtp("127.0.0.1", sink.port("plain"), 0, "user", "secret", "reports@x.test");
  email_init();
  const int32_t group = add_group("g");
  const int32_t def = add_report(1, 0);
  add_email_destination(def, "", "first@x.test", "");
  add_email_destination(def, "", "second@x.test", "");
  const int32_t report = add_report(1, group, 1, 0, "East");  // a group row with def 1 uses the e-mail addresses
  add_email_destination(report, "", "east@x.test", "");
  add_email_destination(report, "", "east2@x.test", "");
  const int32_t number = add_number("12345");
  const int32_t lift = add_lift("Lift \"A\"; rear", group, number);
  add_alarm(local_time(2026, 5, 4, 13, 7, 9), lift, number, "12345", 1, "two\nlines");

  report_instant_alarm();
  email_queue_drain();
  const bool arrived = sink.wait_count(1);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(arrived);
  EXPECT_EQ(sink.env(1, "rcpt"), (std::vector<std::string>{"east@x.test", "east2@x.test"}));
  EXPECT_EQ(sink.header(1, "To"), "east@x.test");
  EXPECT_EQ(sink.header(1, "Subject"), "Alarm warning (East)");
  ASSERT_EQ(sink.parts(1), 2);
  EXPECT_EQ(sink.part_info(1, 1, "filename"), "lifts.csv");
  // No NUL at the end; the name and the note are quoted (the database keeps '"' as '\'').
  EXPECT_EQ(sink.part(1, 1), std::string(BOM) +
                                 "Intercom;Contact number;Last alarm call time;Note\r\n"
                                 "\"Lift 'A'; rear\";12345;2026-05-04 13:07:09;\"two\nlines\"\r\n");
}

}  // namespace
