// The log file: its time stamps, its cap and rotation under several threads
// and processes at once, what it refuses to write into, and how it stays out
// of the way when it cannot be written.
#include "service/log_file.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <regex>
#include <thread>

#include "stamped_log.hpp"
#include "temp_dir.hpp"

namespace velnor {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::stamped_texts;

using testing::LOG_STAMP;
const std::string REFUSAL = "[Bridge] The log file is not written";

// Standard error, taken into a file while it lives.
class StderrCapture {
  public:
    StderrCapture() : saved_(::dup(STDERR_FILENO)) {
        std::fflush(stderr);
        const int file = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(file, STDERR_FILENO);
        ::close(file);
    }
    ~StderrCapture() {
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // How many lines said so.
    size_t count(const std::string& needle) {
        std::fflush(stderr);
        const std::string text = testing::read_file(path_);
        size_t found = 0;
        for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
            ++found;
        return found;
    }

  private:
    testing::TempDir dir_;
    std::filesystem::path path_ = dir_.path() / "stderr";
    int saved_;
};

mode_t mode_of(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

struct StampCase {
    LocalTime time;
    const char* text;
};

TEST(LogTimeStamp, IsIso8601WithMillisecondsAndTheOffset) {
    for (const auto& [time, text] : {
             StampCase{{2026, 12, 17, 18, 4, 5, 123, 60}, "2026-12-17T18:04:05.123+01:00"},
             StampCase{{2027, 1, 2, 3, 4, 5, 6, 0}, "2027-01-02T03:04:05.006+00:00"},
             StampCase{{2026, 7, 1, 23, 59, 59, 999, -210}, "2026-07-01T23:59:59.999-03:30"},
             StampCase{{2026, 3, 9, 0, 0, 0, 0, 345}, "2026-03-09T00:00:00.000+05:45"},
         }) {
        EXPECT_EQ(log_time_stamp(time), text);
    }
}

// The local time less its offset is the clock's UTC time, in zones east and
// west of Greenwich and on a half hour.
TEST(LogTimeStamp, LocalTimeIsTheClockInTheMachinesZone) {
    const char* old_zone = std::getenv("TZ");
    const std::string saved = old_zone ? old_zone : "";
    struct ZoneCase {
        const char* tz;
        int offset_minutes;
    };
    for (const auto& [tz, offset] : {ZoneCase{"UTC0", 0}, ZoneCase{"XYZ-5:45", 345},
                                     ZoneCase{"ABC+3:30", -210}, ZoneCase{"DEF-1", 60}}) {
        ::setenv("TZ", tz, 1);
        ::tzset();
        const LocalTime local = local_time_now();
        const auto clock = std::chrono::system_clock::now();
        EXPECT_EQ(local.utc_offset_minutes, offset) << tz;
        using namespace std::chrono;
        const sys_days day =
            year_month_day{year{local.year}, month{static_cast<unsigned>(local.month)},
                           std::chrono::day{static_cast<unsigned>(local.day)}};
        const auto as_utc = day + hours{local.hour} + minutes{local.minute} +
                            seconds{local.second} + milliseconds{local.millisecond} -
                            minutes{local.utc_offset_minutes};
        // Read one after the other: a moment apart, not hours.
        EXPECT_LT(abs(duration_cast<milliseconds>(clock - as_utc)), 10s) << tz;
    }
    if (old_zone) {
        ::setenv("TZ", saved.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

class LogFileTest : public ::testing::Test {
  protected:
    void SetUp() override { settings_.home = home_.path(); }
    std::filesystem::path log() const { return log_file_path(settings_); }
    std::filesystem::path old_log() const { return settings_.state_dir() / OLD_LOG_FILE; }

    testing::TempDir home_;
    Settings settings_;
};

TEST_F(LogFileTest, LinesAreStampedAndTheFileIsTheUsersAlone) {
    LogFile file(settings_);
    file.write("[NFC] Reader: ACS ACR122U");
    file.write("[NFC] UID: 04-A2-2B-1C");
    EXPECT_THAT(stamped_texts(log()),
                ElementsAre("[NFC] Reader: ACS ACR122U", "[NFC] UID: 04-A2-2B-1C"));
    EXPECT_EQ(mode_of(log()), 0600u);
    EXPECT_EQ(mode_of(settings_.state_dir()), 0700u);

    // A file left readable by others is taken back.
    ASSERT_EQ(::chmod(log().c_str(), 0644), 0);
    LogFile(settings_).write("[Bridge] Started");
    EXPECT_EQ(mode_of(log()), 0600u);
    EXPECT_EQ(stamped_texts(log()).back(), "[Bridge] Started");
}

TEST_F(LogFileTest, ALineCutShortBeforeIsEndedFirst) {
    std::filesystem::create_directories(settings_.state_dir());
    testing::write_file(log(), "2026-12-17T18:04:05.123+01:00 [NFC] Scan se");
    LogFile(settings_).write("[NFC] UID: 04-A2");
    const std::string content = testing::read_file(log());
    EXPECT_TRUE(std::regex_match(
        content, std::regex(".* \\[NFC\\] Scan se\n" + LOG_STAMP + " \\[NFC\\] UID: 04-A2\n")))
        << content;
}

// Past the cap the file becomes the old one, replacing the older; the two
// hold the newest lines, in order, and neither passes the cap.
TEST_F(LogFileTest, RotatesAtTheCapKeepingOneOldFile) {
    LogFile file(settings_, {.cap = 1000});
    constexpr int LINES = 120;
    for (int i = 0; i < LINES; ++i) file.write("[Test] line " + std::to_string(i));
    EXPECT_LE(std::filesystem::file_size(log()), 1000u);
    EXPECT_LE(std::filesystem::file_size(old_log()), 1000u);
    // Two full files hold more than one cap's worth.
    EXPECT_GT(std::filesystem::file_size(log()) + std::filesystem::file_size(old_log()), 1000u);
    std::vector<std::string> kept = stamped_texts(old_log());
    for (auto& text : stamped_texts(log())) kept.push_back(text);
    ASSERT_FALSE(kept.empty());
    const int first = LINES - static_cast<int>(kept.size());
    for (size_t i = 0; i < kept.size(); ++i)
        EXPECT_EQ(kept[i], "[Test] line " + std::to_string(first + static_cast<int>(i)));
    EXPECT_THAT(testing::names_in(settings_.state_dir()), ElementsAre(LOG_FILE, OLD_LOG_FILE));
}

// Another writer (another process, here one more handle) rotated the file:
// the next line goes to the new file, not after the old one's end.
TEST_F(LogFileTest, AWriterFollowsTheFileAnotherRotated) {
    LogFile rotating(settings_, {.cap = 300});
    LogFile following(settings_, {.cap = 300});
    rotating.write("[Test] first");
    following.write("[Test] second");
    for (int i = 0; !std::filesystem::exists(old_log()); ++i) {
        ASSERT_LT(i, 20) << "never rotated";
        rotating.write("[Test] filling " + std::to_string(i));
    }
    following.write("[Test] after the rotation");
    EXPECT_EQ(stamped_texts(log()).back(), "[Test] after the rotation");
    EXPECT_THAT(stamped_texts(old_log()),
                ::testing::Not(::testing::Contains("[Test] after the rotation")));
    EXPECT_EQ(stamped_texts(old_log()).front(), "[Test] first");
}

struct Writers {
    std::uintmax_t cap;
    int lines_per_thread;
    bool all_kept;  // the lines fill less than two files
};
void PrintTo(const Writers& c, std::ostream* out) {
    *out << (c.all_kept ? "one_rotation" : "many_rotations");
}

class LogFileWriters : public LogFileTest, public ::testing::WithParamInterface<Writers> {};

constexpr int PROCESSES = 2;
constexpr int THREADS = 4;

std::string writer_line(int process, int thread, int n) {
    return "[Test] writer " + std::to_string(process) + " thread " + std::to_string(thread) +
           " line " + std::to_string(n) + " " + std::string(static_cast<size_t>(n % 37), 'x');
}

// Threads of one process, each with its own lines, all at once.
void write_from_threads(LogFile& file, int process, int lines) {
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&file, process, t, lines] {
            for (int n = 0; n < lines; ++n) file.write(writer_line(process, t, n));
        });
    }
    for (auto& thread : threads) thread.join();
}

// Two processes with four threads each: every line whole, each writer's
// lines in order across the old file and the new, none twice, the cap held;
// and none lost while the lines fit in the two files.
TEST_P(LogFileWriters, EveryLineWholeAndInItsWritersOrder) {
    const Writers w = GetParam();
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(go[1]);
        char byte = 0;
        if (::read(go[0], &byte, 1) != 1) _exit(2);
        LogFile file(settings_, {.cap = w.cap});
        write_from_threads(file, 1, w.lines_per_thread);
        _exit(0);
    }
    ::close(go[0]);
    LogFile file(settings_, {.cap = w.cap});
    // Both begin together: the child waits for this byte.
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    ::close(go[1]);
    write_from_threads(file, 0, w.lines_per_thread);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    EXPECT_LE(std::filesystem::file_size(log()), w.cap);
    if (std::filesystem::exists(old_log())) {
        EXPECT_LE(std::filesystem::file_size(old_log()), w.cap);
    }
    std::vector<std::string> kept = stamped_texts(old_log());
    for (auto& text : stamped_texts(log())) kept.push_back(text);

    const std::regex shape(R"(\[Test\] writer (\d) thread (\d) line (\d+) (x*))");
    std::map<std::pair<int, int>, int> last_seen;
    for (const auto& text : kept) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(text, match, shape)) << text;
        const int n = std::stoi(match[3]);
        EXPECT_EQ(match[4].length(), n % 37) << text;
        const auto writer = std::make_pair(std::stoi(match[1]), std::stoi(match[2]));
        const auto previous = last_seen.find(writer);
        if (previous != last_seen.end()) {
            if (w.all_kept) {
                EXPECT_EQ(n, previous->second + 1) << text;
            } else {
                EXPECT_GT(n, previous->second) << text;
            }
        } else if (w.all_kept) {
            EXPECT_EQ(n, 0) << text;
        }
        last_seen[writer] = n;
    }
    if (w.all_kept) {
        EXPECT_EQ(kept.size(), static_cast<size_t>(PROCESSES * THREADS * w.lines_per_thread));
        EXPECT_TRUE(std::filesystem::exists(old_log()))
            << "the lines were to fill more than one file";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Caps, LogFileWriters,
    ::testing::Values(Writers{128 * 1024, 250, true},  // one rotation: everything kept
                      Writers{4 * 1024, 250, false}),  // dozens, raced for
    [](const auto& test) { return test.param.all_kept ? "one_rotation" : "many_rotations"; });

struct Planted {
    const char* label;
    void (*plant)(const std::filesystem::path& log, const std::filesystem::path& home);
    bool needs_root;
};
void PrintTo(const Planted& c, std::ostream* out) {
    *out << c.label;
}

class LogFileRefusal : public LogFileTest, public ::testing::WithParamInterface<Planted> {};

// Said once on stderr, however many lines come; what lies there is left as
// it is.
TEST_P(LogFileRefusal, IsSaidOnceAndNothingIsWrittenThere) {
    const Planted& p = GetParam();
    if (p.needs_root && ::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
    std::filesystem::create_directories(settings_.state_dir());
    testing::write_file(home_.path() / "elsewhere", "planted\n");
    p.plant(log(), home_.path());
    StderrCapture stderr_text;
    {
        LogFile file(settings_, {.cap = LOG_FILE_CAP, .retry = 0s});  // every line tries again
        for (int i = 0; i < 3; ++i) file.write("[NFC] UID: 04-A2-2B-1C");
    }
    EXPECT_EQ(stderr_text.count(REFUSAL), 1u);
    EXPECT_EQ(testing::read_file(home_.path() / "elsewhere"), "planted\n");
    if (std::filesystem::is_regular_file(log()) && !std::filesystem::is_symlink(log())) {
        EXPECT_EQ(testing::read_file(log()), "planted\n");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, LogFileRefusal,
    ::testing::Values(Planted{"symlink",
                              [](const std::filesystem::path& log,
                                 const std::filesystem::path& home) {
                                  std::filesystem::create_symlink(home / "elsewhere", log);
                              },
                              false},
                      Planted{"fifo",
                              [](const std::filesystem::path& log, const std::filesystem::path&) {
                                  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
                              },
                              false},
                      Planted{"directory",
                              [](const std::filesystem::path& log, const std::filesystem::path&) {
                                  std::filesystem::create_directory(log);
                              },
                              false},
                      Planted{"other_owner",
                              [](const std::filesystem::path& log, const std::filesystem::path&) {
                                  testing::write_file(log, "planted\n");
                                  ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);
                              },
                              true}),
    [](const auto& test) { return std::string(test.param.label); });

// Until the retry time has passed, lines are dropped without trying the
// file; it is tried again once the dropped lines would have filled it.
TEST_F(LogFileTest, AFailingFileIsTriedAgainAtTheNextRotationPoint) {
    std::filesystem::create_directories(settings_.state_dir());
    ASSERT_EQ(::mkfifo(log().c_str(), 0600), 0);
    StderrCapture stderr_text;
    LogFile file(settings_, {.cap = 300, .retry = 24h});
    file.write("[Test] refused");
    std::filesystem::remove(log());
    file.write("[Test] dropped");
    EXPECT_FALSE(std::filesystem::exists(log())) << "tried before its time";
    // Together with the two before, past 300 bytes.
    for (int i = 0; i < 4; ++i) file.write("[Test] dropped as well " + std::to_string(i));
    file.write("[Test] written");
    EXPECT_THAT(stamped_texts(log()), ElementsAre("[Test] written"));
    EXPECT_EQ(stderr_text.count(REFUSAL), 1u);
}

TEST_F(LogFileTest, AFailingFileIsTriedAgainAfterTheRetryTime) {
    std::filesystem::create_directories(settings_.state_dir());
    std::filesystem::create_directory(log());
    StderrCapture stderr_text;
    LogFile file(settings_, {.cap = LOG_FILE_CAP, .retry = 0s});
    file.write("[Test] refused");
    std::filesystem::remove(log());
    file.write("[Test] written");
    EXPECT_THAT(stamped_texts(log()), ElementsAre("[Test] written"));
    // A new failure after it worked again is said again.
    std::filesystem::remove(log());
    std::filesystem::create_directory(log());
    file.write("[Test] refused again");
    EXPECT_EQ(stderr_text.count(REFUSAL), 2u);
    EXPECT_EQ(stderr_text.count(log().string()), 2u);
}

}  // namespace
}  // namespace velnor
