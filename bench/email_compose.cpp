// Building a report e-mail in memory: the CSV text of many call rows, its
// join, and the MIME message with the Base64 attachment (up to the 20 MiB
// limit). Bytes per second are of the attachment text.
#include <benchmark/benchmark.h>

#include <string>

#include "server/scheduler/csv.h"
#include "server/scheduler/email_internal.h"

namespace {

// Each iteration builds a fresh CSV with the header and `rows` identical-shaped rows, then joins
// it. `bytes` keeps only the last joined size, which is enough because every iteration produces
// the same text. The address field contains the same ';' that separates the header's fields.
void BM_CsvRowsAndJoin(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  size_t bytes = 0;
  for (auto _ : state) {
    auto csv = csv_new("Time;Contact number;Lift;Address;Result;Note");
    for (int i = 0; i < rows; ++i) {
      benchmark::DoNotOptimize(
          csv_add_fields(csv.get(), {"2026-05-04 13:07:09", "+420 555 " + std::to_string(100000 + i),
                                     "Lift " + std::to_string(i), "Main street 1; Brno", "SUCCESS", "note"}));
    }
    const std::string text = csv_join(csv.get());
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
  state.counters["csv_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_CsvRowsAndJoin)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_ComposeMessage(benchmark::State& state) {
  EMAIL_JOB job;
  job.recipients = {"a@x.test", "b@x.test"};
  job.recipient_count = 2;
  job.bcc = 1;
  job.subject = "Monthly report";
  job.body = "Alarm calls: 100000\nSee the attachment.";
  EMAIL_JOB_ATTACHMENT a;
  // The attachment is range(0) - 1 'x' bytes with a '\n' at index 80, 161, 242 and so on, giving
  // 80-character lines. The trailing '\0' brings the size back to exactly range(0). For example,
  // 65536 becomes 65535 characters plus the NUL.
  a.data.assign(static_cast<size_t>(state.range(0)) - 1, 'x');
  for (size_t i = 80; i < a.data.size(); i += 81) a.data[i] = '\n';
  a.data.push_back('\0');
  a.size = static_cast<uint32_t>(a.data.size());
  a.name = "alarm_calls.csv";
  job.attachments.push_back(a);
  job.attachment_count = 1;
  // The headers are built once, outside the loop, so only email_compose_message is timed.
  const std::string headers = email_build_headers(job.recipients, job.recipient_count, job.bcc, job.from, job.subject);
  size_t message_bytes = 0;
  for (auto _ : state) {
    const std::string message = email_compose_message(job, headers);
    message_bytes = message.size();
    benchmark::DoNotOptimize(message.data());
  }
  // The bytes counted are the attachment size including its NUL, not the larger composed message,
  // which is reported separately.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  state.counters["message_bytes"] = static_cast<double>(message_bytes);
}
// The larger size stays one byte under EMAIL_ATTACHMENT_SIZE_LIMIT.
BENCHMARK(BM_ComposeMessage)->Arg(64 * 1024)->Arg(EMAIL_ATTACHMENT_SIZE_LIMIT - 1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
