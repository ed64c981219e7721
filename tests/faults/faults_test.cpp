// SPDX-License-Identifier: Apache-2.0
// The filter under faults of its surroundings and of its input, run as the
// scheduler runs it: a full spool folder, the printer connection gone, qpdf
// and pdftops missing or failing, a missing or garbled PPD, a side channel
// that answers nonsense, a print file that is not there, binary data, long
// lines and a huge copy count. Each test says what is sent and what is
// reported: nothing may be lost or cut without a word.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/io.h"
#include "faults/jobs.h"
#include "faults/mounts.h"
#include "harness/harness.h"
#include "harness/printer_link.h"
#include "harness/scheduler.h"

using namespace mtest;
using namespace mtest::jobs;

namespace {

const std::string& PsJob() {
  static const std::string ps = ReadFile(PsFromPdftops(MakePdf(30)));
  return ps;
}
const std::string& FinchInput() {
  static const std::string in = FinchWrap(PsJob());
  return in;
}
const std::string& PdfJob() {
  static const std::string pdf = ReadFile(MakePdf(4));
  return pdf;
}

std::string Script(const std::string& name, const std::string& body) {
  std::string path = TempPath(name);
  WriteFile(path, "#!/bin/sh\n" + body);
  chmod(path.c_str(), 0755);
  return path;
}

// Random bytes (NUL bytes and line feeds among them) from a seeded engine.
std::string Garbage(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

}  // namespace

// ---- The spool folder full ------------------------------------------------------------

TEST(Faults, SpoolFolderFullOnEveryRoadPrintsNothingAndSaysSo) {
  struct Road {
    const char* name;
    FilterJob job;
  };
  std::vector<Road> roads = {{"finch line", FinchJob(FinchInput())},
                             {"collated", CollatedJob(FinchInput(), "3")},
                             {"heron", HeronJob(PdfJob())}};
  for (Road& road : roads) {
    std::string tmp = FreshDir("full");
    road.job.env["TMPDIR"] = tmp;
    road.job.file_size_limit = 2000;
    FilterResult r = RunFilter(road.job);
    EXPECT_EQ(r.exit_code, 1) << road.name;
    EXPECT_EQ(r.out, "") << road.name << ": a cut job must not print";
    EXPECT_NE(r.err.find("ERROR: Unable to write the print data to the spool file"), std::string::npos)
        << road.name << r.err;
    EXPECT_TRUE(ListDir(tmp).empty()) << road.name << ": partial spool file left behind";
  }
}

TEST(Faults, DiskFullDuringRotationOrConversionNeverPrintsACutJob) {
  // The scheduler's PDF is there; qpdf's rotated copy and pdftops'
  // PostScript do not fit. Neither program notices (both exit 0 with a cut
  // file); the filter writes their output itself and sees it.
  std::string tmp = FreshDir("full-heron");
  FilterJob job = HeronJob("");
  job.file = MakePdf(4);
  job.env["TMPDIR"] = tmp;
  job.file_size_limit = 1000;
  FilterResult r = RunFilter(job);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("WARNING: Unable to turn the back sides"), std::string::npos);
  EXPECT_NE(r.err.find("ERROR: Unable to convert the PDF job to PostScript"), std::string::npos);
  EXPECT_NE(r.err.find("ERROR: Unable to write the rotated job to a temporary file"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("ERROR: Unable to write the converted job to a temporary file"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(kConvertFailed), std::string::npos);
  EXPECT_TRUE(r.out.empty());
  EXPECT_TRUE(ListDir(tmp).empty()) << "a cut temporary file stays behind";
}

TEST(Faults, TinyTmpfsAsSpoolFolder) {
  MTEST_REQUIRE_PRIVATE_MOUNTS();
  PrivateMounts mounts;
  std::string tmp = FreshDir("tmpfs");
  std::string why;
  ASSERT_TRUE(mounts.Tmpfs(tmp, 16384, &why)) << why;
  FilterJob job = FinchJob(FinchInput());
  job.env["TMPDIR"] = tmp;
  FilterResult r = RunFilter(job);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("spool file: No space left on device"), std::string::npos) << r.err;
  EXPECT_TRUE(ListDir(tmp).empty());

  // The job fits, its replay file does not: every copy is a full pass.
  std::string dir = FreshDir("tmpfs-replay");
  ASSERT_TRUE(mounts.Tmpfs(dir, FinchInput().size() + 8192, &why)) << why;
  WriteFile(dir + "/job.ps", FinchInput());
  FilterJob collated = CollatedJob("", "2");
  collated.file = dir + "/job.ps";
  r = RunFilter(collated);
  std::string first = DropEojLines(Tagged(FinchInput()));
  EXPECT_TRUE(r.out == first + first + kEoj) << HexDiff(first + first + kEoj, r.out);
  EXPECT_NE(r.err.find("ERROR: Unable to store the job for its copies: No space left on device"),
            std::string::npos);
  EXPECT_EQ(ListDir(dir), std::vector<std::string>{"job.ps"});
}

// ---- Standard output closed ---------------------------------------------------------

TEST(Faults, ClosedOutputOnEveryRoadStopsTheJobAndSaysSoOnce) {
  std::string big;
  while (big.size() < 4u << 20) big += PsJob();
  struct Road {
    const char* name;
    FilterJob job;
  };
  std::vector<Road> roads = {{"finch line", FinchJob(FinchWrap(big))},
                             {"collated", CollatedJob(FinchWrap(big), "3")},
                             {"collated, huge count", CollatedJob(FinchInput(), "99999999999")},
                             {"heron", HeronJob(PdfJob())}};
  for (Road& road : roads) {
    std::string tmp = FreshDir("closed");
    road.job.env["TMPDIR"] = tmp;
    road.job.close_output = true;
    road.job.timeout = 60;
    FilterResult r = RunFilter(road.job);
    EXPECT_FALSE(r.timed_out) << road.name;
    EXPECT_EQ(r.term_signal, 0) << road.name << ": killed by SIGPIPE";
    EXPECT_EQ(r.exit_code, 0) << road.name;
    EXPECT_EQ(Count(r.err, "Broken pipe"), 1u) << road.name << r.err.substr(0, 2000);
    EXPECT_EQ(Count(r.err, "copies 1 \n"), 0u) << road.name << ": no copy after the reader left";
    EXPECT_TRUE(ListDir(tmp).empty()) << road.name << ": a file of the job stays behind";
    EXPECT_EQ(r.err.find("Successfully write print file"), std::string::npos) << road.name;
  }
}

// ---- qpdf and pdftops ------------------------------------------------------------------

TEST(Faults, FailingQpdfLeavesThePagesUnrotated) {
  // A qpdf of the right version that counts the pages but then fails in
  // different ways; the pages go out unrotated and nothing of qpdf stays.
  std::string bin = FreshDir("bin");
  symlink("/usr/bin/gs", (bin + "/gs").c_str());
  struct Case {
    std::string rotate, message;
  };
  const Case cases[] = {
      {"echo half a PDF; exit 2", "failed to rotate the back sides (exit status 2)"},
      {"kill -9 $$", "ended by signal 9 while rotating"},
      {"exit 0", "wrote no rotated PDF"},
  };
  for (const Case& c : cases) {
    std::string qpdf = Script("qpdf-fake", "case \"$1\" in\n--version) echo qpdf version 11.0.0;;\n"
                                           "--show-npages) echo 4;;\n*) " +
                                               c.rotate + ";;\nesac\n");
    unlink((bin + "/qpdf").c_str());
    symlink(qpdf.c_str(), (bin + "/qpdf").c_str());
    std::string tmp = FreshDir("qpdf");
    FilterJob job = HeronJob(PdfJob());
    job.env["PATH"] = bin;
    job.env["TMPDIR"] = tmp;
    FilterResult r = RunFilter(job);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(RenderedPages(r.out), 4) << c.rotate;
    EXPECT_NE(r.err.find("WARNING: Unable to turn the back sides of the job; they are printed unrotated.\n"),
              std::string::npos);
    EXPECT_TRUE(ListDir(tmp).empty()) << "a file of the job stays";
  }
}

TEST(Faults, MissingOrFailingPdftopsPrintsNothingAndSaysWhy) {
  MTEST_REQUIRE_PRIVATE_MOUNTS();
  const std::string pdftops = "/usr/lib/cups/filter/pdftops";
  struct Case {
    std::string body, message;  // body "" stands for a missing pdftops
  };
  const Case cases[] = {
      {"", "DEBUG: Unable to excute pdftops,err is 2\n"},
      {"echo '%!PS-Adobe-3.0'; echo '%%Page: 1 1'; exit 1", "DEBUG: pdftops failed with exit status 1.\n"},
      {"echo '%!PS-Adobe-3.0'; kill -9 $$", "DEBUG: pdftops ended by signal 9.\n"},
      {"exit 0", "DEBUG: pdftops wrote no PostScript.\n"},
  };
  for (const Case& c : cases) {
    PrivateMounts mounts;
    std::string why;
    if (c.body.empty()) {
      ASSERT_TRUE(mounts.Bind(FreshDir("empty-filter-dir"), "/usr/lib/cups/filter", &why)) << why;
    } else {
      ASSERT_TRUE(mounts.Bind(Script("pdftops-fake", c.body + "\n"), pdftops, &why)) << why;
    }
    std::string tmp = FreshDir("pdftops");
    FilterJob job = HeronJob(PdfJob());
    job.env["TMPDIR"] = tmp;
    FilterResult r = RunFilter(job);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "") << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // The stage's own line, then the job's error.
    size_t debug = r.err.find(kConvertFailed);
    EXPECT_LT(debug, r.err.find("ERROR: Unable to convert the PDF job to PostScript"));
    // Neither the spool file nor the rotated PDF stays.
    EXPECT_TRUE(ListDir(tmp).empty()) << c.message;
  }
}

// ---- The PPD -----------------------------------------------------------------------------

TEST(Faults, MissingOrGarbledPpd) {
  std::string garbage = TempPath("garbage.ppd");
  WriteFile(garbage, Garbage(5000, 7));
  std::string truncated = TempPath("truncated.ppd");
  std::string finch_ppd = ReadFile(FixturePpd("finch"));
  WriteFile(truncated, finch_ppd.substr(0, finch_ppd.find("*ShortNickName")));
  std::string empty = TempPath("empty.ppd");
  WriteFile(empty, "");
  const std::string ppds[] = {TempPath("no-such.ppd"), TempPath(""), garbage, truncated, empty};
  std::string a5 = FinchWrap(ReadFile(PsFromPs2write(MakePdf(1, "a5"))));
  for (const std::string& ppd : ppds) {
    // The device ID names the printer: the job prints; with no PPD page size
    // nothing is rewritten, and A5 counts as fed long edge.
    FilterJob job = FinchJob(a5, "PageSize=A5");
    job.ppd = ppd;
    FilterResult r = RunFilter(job);
    EXPECT_EQ(r.exit_code, 0) << ppd;
    std::string expected = Tagged(a5, Tags() + "@PJL SET PAPER=A5L\r\n");
    EXPECT_TRUE(r.out == expected) << ppd << HexDiff(expected, r.out);
    EXPECT_EQ(r.err.find("pagesize:"), std::string::npos);

    // No device ID: nothing names the printer; refused before the input is read.
    job.side = {SideAnswer::Status(2)};
    r = RunFilter(job);
    EXPECT_EQ(r.exit_code, 1) << ppd;
    EXPECT_TRUE(r.out.empty()) << ppd;
    EXPECT_EQ(r.stdin_unread, job.input.size());

    // Heron by device ID: the PPD's duplex default cannot be read, so no page is turned.
    FilterJob heron = HeronJob(PdfJob());
    heron.ppd = ppd;
    r = RunFilter(heron);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(RenderedPages(r.out), 4) << ppd;
    EXPECT_EQ(r.err.find("--rotate"), std::string::npos);
  }
}

// ---- The side channel ------------------------------------------------------------------

TEST(Faults, SideChannelNonsenseFallsBackToTheNickname) {
  auto header = [](char cmd, char status, size_t len) {
    return std::string{cmd, status, static_cast<char>(len >> 8), static_cast<char>(len & 0xff)};
  };
  const std::string replies[] = {
      header(5, 1, kPlainId.size()) + kPlainId,     // answer to another command
      header(4, 1, 0),                              // OK without an ID
      header(4, 1, 4000) + std::string(4000, 'M'),  // oversized ID
      header(4, 1, 65535) + kPlainId,               // claims more than it sends, then closes
      std::string("\x04\x01", 2),                   // half a header, then closes
      header(4, 9, 3) + "abc",                      // unknown status
  };
  int k = 0;
  for (const std::string& raw : replies) {
    FilterJob job = PlainJob("%!PS\nshowpage\n" + kUel);
    job.side = {SideAnswer::Raw(raw), SideAnswer::Raw(raw)};
    job.timeout = 30;
    FilterResult r = RunFilter(job);
    EXPECT_EQ(r.term_signal, 0) << "reply " << k;
    EXPECT_EQ(r.exit_code, 0) << "reply " << k << r.err;
    EXPECT_NE(r.err.find("cups api can't find 1284 information.\n"), std::string::npos) << k;
    EXPECT_NE(r.err.find("attr->value :Mirelo P2200DN Series PS.\n"), std::string::npos) << k;
    EXPECT_EQ(r.out, job.input) << "reply " << k;
    ++k;
  }
}

// ---- The print file ------------------------------------------------------------------

TEST(Faults, PrintFileThatIsNotThere) {
  const std::string missing = TempPath("vanished.ps");
  const std::string folder = FreshDir("a-folder");
  struct Road {
    const char* name;
    FilterJob job;
    const char* message;
  };
  for (const std::string& path : {missing, folder}) {
    bool dir = path == folder;
    std::vector<Road> roads = {
        {"plain", PlainJob(""),
         dir ? "ERROR: Unable to read the print file: Is a directory\n" : "Uable open temp file error! \n"},
        {"finch line", FinchJob("", "PageSize=Custom.300x500"),
         dir ? "ERROR: Unable to read the print file; the job is incomplete.\n"
             : "Uable open temp file error! \n"},
        {"collated", CollatedJob("", "3"),
         dir ? "ERROR: Unable to read the print file; the job is incomplete.\n"
             : "Uable open temp file error! \n"},
        {"heron", HeronJob(""), kConvertFailed},
    };
    for (Road& road : roads) {
      road.job.file = path;
      FilterResult r = RunFilter(road.job);
      EXPECT_EQ(r.exit_code, 1) << road.name;
      EXPECT_NE(r.err.find(road.message), std::string::npos) << road.name << " " << path << r.err;
      EXPECT_LE(r.err.find(road.message), r.err.find("ERROR: Unable to ")) << road.name << " " << path;
      // The collated road closes its (empty) job with the end-of-job sequence.
      // Nothing is sent; the collated road closes its (empty) job with the
      // end-of-job sequence.
      bool collated = road.job.copies == "3";
      EXPECT_EQ(r.out, collated && dir ? kEoj : "") << road.name << " " << path;
    }
  }
}

// A print file that cannot be seeked (a FIFO, /dev/stdin on a pipe) is read
// once, in order: it prints as the same bytes in a regular file do.
TEST(Faults, PrintFileThatCannotBeSeekedIsReadOnceInOrder) {
  const std::string plain = WrapInPjl(PsJob()), regular = TempPath("seekable.ps");
  std::string tmp = FreshDir("unseekable"), fifo = tmp + "/job.fifo";
  // FIFOs on the plain and the collated road (which reads the file again),
  // and standard input named as /dev/stdin.
  for (auto [job, bytes] : {std::pair(PlainJob(""), plain), std::pair(CollatedJob("", "2"), FinchInput()),
                            std::pair(PlainJob(plain), plain)}) {
    WriteFile(regular, bytes);
    job.file = regular;
    FilterResult expected = RunFilter(job);
    job.env["TMPDIR"] = tmp;
    job.file = job.input.empty() ? fifo : "/dev/stdin";
    std::thread writer;
    if (job.input.empty()) {
      ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
      writer = std::thread([&] {
        mirelo::UniqueFd fd(open(fifo.c_str(), O_WRONLY));
        if (fd.valid()) mirelo::WriteAll(fd.get(), bytes.data(), bytes.size());
      });
    }
    FilterResult r = RunFilter(job);
    if (writer.joinable()) {
      // A filter that never opened the FIFO would leave the writer waiting.
      mirelo::UniqueFd unblock(open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
      writer.join();
      unlink(fifo.c_str());
    }
    EXPECT_EQ(r.exit_code, 0) << *job.file << r.err;
    EXPECT_TRUE(r.out == expected.out) << HexDiff(expected.out, r.out);
    EXPECT_EQ(PageLines(r.err), PageLines(expected.err));
    EXPECT_TRUE(ListDir(tmp).empty());
  }
}

// ---- Binary data, NUL bytes and long lines ------------------------------------------------

TEST(Faults, BinaryDataAndLongLinesPassWhole) {
  // Random bytes (NULs and line feeds among them), a line far longer than a
  // read, and a PJL header: every byte reaches the printer on every road.
  std::string body = Garbage(300000, 42) + "\n" + std::string(200000, 'L') + "\n" + Garbage(5000, 43);
  ASSERT_EQ(body.find(kEoj), std::string::npos);
  std::string job = kUel + "@PJL\n@PJL JOB NAME = \"bin\"\n@PJL ENTER LANGUAGE = POSTSCRIPT\n" + body;
  std::string path = TempPath("binary.ps");
  WriteFile(path, job);

  FilterJob plain = PlainJob("");
  plain.file = path;
  FilterResult r = RunFilter(plain);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.out == job) << HexDiff(job, r.out);

  FilterJob line = FinchJob("");
  line.file = path;
  r = RunFilter(line);
  EXPECT_TRUE(r.out == Tagged(job)) << HexDiff(Tagged(job), r.out);

  FilterJob collated = CollatedJob("", "3");
  collated.file = path;
  r = RunFilter(collated);
  std::string expected = CollatedOutput(Tagged(job), 3);
  EXPECT_TRUE(r.out == expected) << HexDiff(expected, r.out);
  EXPECT_EQ(r.err.find("Unable to"), std::string::npos) << r.err.substr(0, 2000);

  // Spooled from standard input the same, with the end-of-job sequence the
  // spool adds when the end shows none.
  FilterJob spooled = FinchJob(job);
  r = RunFilter(spooled);
  EXPECT_EQ(r.out.rfind(Tagged(job), 0), 0u) << HexDiff(Tagged(job), r.out.substr(0, Tagged(job).size()));
  EXPECT_TRUE(r.out.size() == Tagged(job).size() || r.out.size() == Tagged(job).size() + kEoj.size() + 1);
}

// ---- A huge copy count --------------------------------------------------------------------

TEST(Faults, HugeCopyCountKeepsCopyingUntilCancelledAndEndsPromptly) {
  // The count is held to the largest int: the filter copies on (it is what
  // the job asked for) until the job is cancelled, and then ends at the next page.
  FilterJob job = CollatedJob(FinchInput(), "99999999999");
  job.term_at_output = static_cast<long>(FinchInput().size()) * 5;
  job.hold_output_until_term = true;
  job.output_pipe_size = 4096;
  FilterResult r = RunFilter(job);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_LT(r.seconds, 20);
  std::string end = kTrailer + kEoj;
  ASSERT_GT(r.out.size(), end.size());
  EXPECT_EQ(r.out.substr(r.out.size() - end.size()), end);
  EXPECT_GE(Count(r.out, "%%Page: 1 1\n"), 5u);
  EXPECT_NE(r.err.find("copies 5 \n"), std::string::npos);

  // A job whose copies hold no page to cut at: after the cancel one more
  // copy at most, then the end-of-job sequence, and a word why.
  std::string pageless = "%!PS\n" + std::string(4000, '%') + "\n/x 1 def\n";
  FilterJob flat = CollatedJob(pageless, "99999999999");
  flat.term_at_output = 200000;
  flat.hold_output_until_term = true;
  flat.output_pipe_size = 4096;
  r = RunFilter(flat);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.err.find("no further copy is sent"), std::string::npos) << r.err.substr(r.err.size() - 500);
  EXPECT_EQ(r.out.substr(r.out.size() - kEoj.size()), kEoj);
  std::string first = DropEojLines(pageless + kEoj + "\n");
  EXPECT_EQ((r.out.size() - kEoj.size()) % first.size(), 0u) << "whole copies only";

  // Without a replay file (a folder stands where it would go) the same.
  std::string path = TempPath("huge-no-replay.ps");
  WriteFile(path, FinchInput());
  mkdir((path + "_m").c_str(), 0700);
  FilterJob passes = CollatedJob("", "99999999999");
  passes.file = path;
  passes.term_at_output = static_cast<long>(FinchInput().size()) * 3;
  passes.hold_output_until_term = true;
  passes.output_pipe_size = 4096;
  r = RunFilter(passes);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.err.find("Uable create temp file error! \n"), std::string::npos);
  EXPECT_EQ(r.out.substr(r.out.size() - end.size()), end);
}

// ---- A failure is never reported as success -------------------------------------------

TEST(Faults, FailuresEndWithAnErrorLineAndStatusOne) {
  // Standard input fails after the whole job was read: nothing is printed.
  std::string tmp = FreshDir("reset");
  FilterJob reset = PlainJob(PsJob());
  reset.input_reset = true;
  reset.env["TMPDIR"] = tmp;
  FilterResult r = RunFilter(reset);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("ERROR: Unable to read the print data from standard input: Connection reset by peer"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(ListDir(tmp).empty());

  // A TMPDIR where no spool file can be made: missing, a file, empty, too long.
  std::string file = TempPath("not-a-folder");
  WriteFile(file, "");
  std::string deep = FreshDir("deep") + "/" + std::string(200, 'd');
  mkdir(deep.c_str(), 0755);
  deep += "/" + std::string(200, 'e');  // a name of 254 bytes and more would be cut
  mkdir(deep.c_str(), 0755);
  for (const std::string& dir : {TempPath("no-such-folder"), file, std::string(), deep}) {
    FilterJob job = PlainJob(PsJob());
    job.env["TMPDIR"] = dir;
    r = RunFilter(job);
    EXPECT_EQ(r.exit_code, 1) << dir;
    EXPECT_EQ(r.out, "") << dir;
    size_t debug = r.err.find("DEBUG: Unable to creat temp file.\n");
    EXPECT_LT(debug, r.err.find("ERROR: Unable to create a temporary file in")) << dir << r.err;
  }
  EXPECT_TRUE(ListDir(deep).empty());

  // Standard output fails (a full device): said once, status 1, no success line.
  std::vector<std::string> to_full = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full"};
  FilterJob plain = PlainJob(PsJob());
  FilterJob heron = HeronJob(PdfJob());
  for (FilterJob* job : {&plain, &heron}) {
    job->wrapper = to_full;
    r = RunFilter(*job);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(Count(r.err, "ERROR: Unable to write print data: No space left on device"), 1u) << r.err;
    EXPECT_LE(Count(r.err, "write file error!"), 1u);
    EXPECT_EQ(r.err.find("Successfully write print file"), std::string::npos);
  }
}

// ---- No copy of the document stays behind ------------------------------------------------

TEST(Faults, NoFileOfTheJobStaysBehind) {
  struct Road {
    const char* name;
    FilterJob job;
    int status;
  };
  std::vector<Road> roads = {
      {"plain", PlainJob(PsJob()), 0},
      {"collated", CollatedJob(FinchInput(), "2"), 0},
      {"refused size",
       FinchJob(FinchWrap(ReadFile(PsFromPdftops(MakePdf(1, "614x800")))), "PageSize=Custom.300x500"), 1},
      {"heron", HeronJob(PdfJob()), 0}};
  for (Road& road : roads) {
    std::string tmp = FreshDir("left");
    road.job.env["TMPDIR"] = tmp;
    FilterResult r = RunFilter(road.job);
    EXPECT_EQ(r.exit_code, road.status) << road.name;
    EXPECT_TRUE(ListDir(tmp).empty()) << road.name;
  }
}

// ---- Cancel means stop -----------------------------------------------------------------------

TEST(Faults, CancelEndsTheDeviceIdWaitAndStartsNoFurtherStage) {
  // The backend never answers the first request: the cancel ends the wait
  // and the job, which is a cancelled job and no refusal, whether or not
  // the PPD names the printer: nothing is read or sent, exit status 0.
  for (bool with_ppd : {true, false}) {
    FilterJob job = PlainJob(WrapInPjl(PsJob()));
    if (!with_ppd) job.ppd.reset();
    job.side = {SideAnswer::Silence(), SideAnswer::Silence()};
    job.term_after = 1.0;
    job.timeout = 60;
    FilterResult r = RunFilter(job);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_LT(r.seconds, 10);
    EXPECT_EQ(r.side_requests, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.stdin_unread, job.input.size());
    EXPECT_EQ(r.err.find("ERROR"), std::string::npos) << r.err;
  }

  // A cancel never changes the family: a Heron printer whose PPD names
  // another model (a plain one, or none) is cancelled while the job is
  // spooled, or while the second request waits. Its PDF is never sent as it
  // is: nothing is sent or counted. The second request, when it comes after
  // the cancel, still gets the backend's answer.
  for (int i = 0; i < 4; ++i) {
    const bool spooling = i < 2;
    SCOPED_TRACE(std::string(spooling ? "spooling" : "second request") +
                 (i % 2 ? ", no PPD" : ", plain PPD"));
    FilterJob job = HeronJob(PdfJob());
    job.ppd = i % 2 ? std::nullopt : std::optional(FixturePpd("plain"));
    if (spooling)
      job.stall_input_at = 1000, job.stall_input_for = 1.0;
    else
      job.side = {SideAnswer::Id(kHeronId), SideAnswer::Silence()};
    job.term_after = spooling ? 0.4 : 0.6;
    FilterResult r = RunFilter(job);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.side_requests, 2);
    EXPECT_NE(r.err.find("DEBUG: The job is cancelled; it is not converted.\n"), std::string::npos) << r.err;
  }

  // A Heron job cancelled while qpdf turns the pages is not converted.
  std::string bin = FreshDir("slow-bin");
  std::string qpdf = Script("qpdf-slow", "case \"$1\" in\n--version) echo qpdf version 11.0.0;;\n"
                                         "--show-npages) echo 4;;\n*) sleep 2; cat \"$1\";;\nesac\n");
  symlink(qpdf.c_str(), (bin + "/qpdf").c_str());
  std::string tmp = FreshDir("slow");
  FilterJob heron = HeronJob(PdfJob());
  heron.env["PATH"] = bin + ":/usr/bin:/bin";
  heron.env["TMPDIR"] = tmp;
  heron.term_after = 0.8;
  FilterResult r = RunFilter(heron);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("DEBUG: The job is cancelled; it is not converted.\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(kConvertFailed), std::string::npos);
  EXPECT_TRUE(ListDir(tmp).empty());
}

// ---- Nobody else steers the job, nothing leaks ------------------------------------------------

TEST(Faults, OnlyThePrinterAnswersAndNoPasswordIsLogged) {
  MTEST_REQUIRE_PRIVATE_NETWORK();
  CupsScheduler sched;
  std::string why;
  if (!sched.Start(&why)) GTEST_SKIP() << "no private CUPS scheduler: " << why;
  ASSERT_TRUE(sched.AddQueue("guarded_q", "socket://alice:secret@127.0.0.1:9100", FixturePpd("finch"), &why))
      << why;
  // Another host's cancel, sent to the filter's port, is not the printer's.
  FakePrinter printer;
  printer.Script({},
                 FakePrinter::Answer::ReplyFromElsewhere(FakePrinter::StatusReply(120, 0x86, HostName())));
  ASSERT_TRUE(printer.Start(&why)) << why;
  FilterJob job = FinchJob(FinchInput());
  job.queue = "guarded_q";
  for (const auto& [key, value] : sched.ClientEnv()) job.env[key] = value;
  job.output_pipe_size = 4096;
  job.pause_output_at = 0;
  job.pause_output_seconds = 3.5;
  FilterResult r = RunFilter(job);
  printer.Stop();
  EXPECT_GE(printer.Count(), 1u);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.out == Tagged(FinchInput())) << HexDiff(Tagged(FinchInput()), r.out);
  // The scheduler hands out the URI without its password; none shows either way.
  EXPECT_NE(r.err.find("uri:socket://"), std::string::npos);
  EXPECT_EQ(r.err.find("secret"), std::string::npos);
}

TEST(Faults, KeepAliveAsksNoResolverInVainAndWatchesByScheme) {
  MTEST_REQUIRE_PRIVATE_NETWORK();
  FakePrinter printer;
  printer.Script({}, FakePrinter::Answer::Reply(FakePrinter::WakeUpAnswer()));
  std::string why;
  ASSERT_TRUE(printer.Start(&why)) << why;
  // "usb" in a network URI, and a password: woken over the network, no password shown.
  FilterJob job = HeronJob(PdfJob());
  job.device_uri = "socket://alice:secret@127.0.0.1:9100/usbgate";
  job.output_pipe_size = 4096;  // the copy lasts until the reader goes on
  job.pause_output_at = 0;
  job.pause_output_seconds = 1.0;
  FilterResult r = RunFilter(job);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_GE(printer.Count(), 1u);
  EXPECT_EQ(r.err.find("dummy_send::handle is null"), std::string::npos);
  EXPECT_NE(r.err.find("alice:****@127.0.0.1"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("secret"), std::string::npos);
  // Malformed or unresolvable URIs: the resolver writes no state of its own.
  for (const char* uri : {"not a uri", "socket://", "dnssd://Nobody._pdl-datastream._tcp.local/"}) {
    job.device_uri = uri;
    r = RunFilter(job);
    EXPECT_EQ(r.exit_code, 0) << uri;
    for (const char* line :
         {"ERROR: Bad device-uri", "STATE: +connecting-to-device", "INFO: Unable to find printer"})
      EXPECT_EQ(r.err.find(line), std::string::npos) << uri << ": " << line;
  }
}

TEST(Faults, ClosedStandardDescriptorsKeepTheLogOutOfTheJob) {
  FilterJob job = PlainJob(PsJob());
  std::string expected = RunFilter(job).out;
  job.wrapper = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&-"};
  FilterResult r = RunFilter(job);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.out == expected) << HexDiff(expected, r.out);
}

TEST(Faults, PageListTooLongForOneArgumentGoesThroughAnArgumentFile) {
  std::string bin = FreshDir("argfile-bin");
  std::string kept = TempPath("argfile-copy");
  std::string qpdf = Script("qpdf-argfile",
                            "case \"$1\" in\n--version) echo qpdf version 11.0.0;;\n"
                            "--show-npages) echo 46001;;\n*) for a; do case $a in @*) cp \"${a#@}\" " +
                                kept + ";; esac; done; cat \"$1\";;\nesac\n");
  symlink(qpdf.c_str(), (bin + "/qpdf").c_str());
  std::string tmp = FreshDir("argfile");
  FilterJob job = HeronJob(PdfJob());
  job.env["PATH"] = bin + ":/usr/bin:/bin";
  job.env["TMPDIR"] = tmp;
  FilterResult r = RunFilter(job);
  EXPECT_EQ(r.exit_code, 0) << r.err.substr(0, 2000);
  EXPECT_EQ(RenderedPages(r.out), 4);
  std::string args = ReadFile(kept);
  EXPECT_EQ(args.rfind("--rotate=+180:2,4,6,", 0), 0u);
  EXPECT_EQ(args.substr(args.size() - 13), ",45998,46000\n");
  EXPECT_TRUE(ListDir(tmp).empty()) << "the argument file stays";
}
