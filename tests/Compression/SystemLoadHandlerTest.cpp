/*
 * Checks the processor and disk load figures, first over scripted counters, then with the Linux
 * sources over small files in a temporary folder. A Fixture gives the handler two scripted sources
 * and a scheduler that only queues its delayed calls. A test sets counters, calls ready() for the
 * starting values, changes the counters and calls step() to run the queued sampling. Each load
 * comes from the difference between two samples, so counters have to be changed before the step
 * that is to see them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QLocale>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CRSystemLoadHandler.h"
#include "TemporaryFolder.h"

namespace {

using Ticks = ProcessorLoadSource::Ticks;

// Counters the test sets before each step.
class ScriptedProcessors : public ProcessorLoadSource {
public:
    bool clockRate(uint64_t& hertz) override
    {
        // A clock of 0 plays a rate that cannot be found.
        hertz = clock;
        return clock != 0;
    }
    bool processorCount(uint32_t& count) override
    {
        count = uint32_t(ticks.size());
        return available;
    }
    bool sample(std::vector<Ticks>& out) override
    {
        // The output is filled even when the sample fails, so only the returned value tells the
        // caller.
        out = ticks;
        return available;
    }
    uint64_t clock = 2660000000;
    // Clearing this makes both the count and the sample fail; the clock rate does not depend on
    // it.
    bool available = true;
    std::vector<Ticks> ticks;
};

class ScriptedDisks : public DiskLoadSource {
public:
    std::vector<std::string> wholeDisks() override { return present; }
    // A disk without an entry adds nothing, so erasing one makes the total fall, as when a drive
    // is detached.
    uint64_t bytesMoved(const std::vector<std::string>& disks) override
    {
        uint64_t sum = 0;
        for (const std::string& disk : disks) {
            if (const auto found = bytes.find(disk); found != bytes.end()) {
                sum += found->second;
            }
        }
        return sum;
    }
    std::vector<std::string> present{"sda"};
    // Starts above zero, so a handler that took the first total for a period's activity would show
    // a load at once.
    std::map<std::string, uint64_t> bytes{{"sda", 123456}};
};

// Holds the delayed calls instead of a timer, so the test steps them.
struct SteppedScheduler {
    struct Call {
        double seconds;
        std::function<void()> action;
    };
    std::deque<Call> pending;

    CRSystemLoadHandler::Scheduler scheduler()
    {
        // The returned function keeps a pointer to this object, which therefore has to stay in
        // place and outlive the handler's use of it.
        return [this](double seconds, std::function<void()> action) { pending.push_back({seconds, std::move(action)}); };
    }
    // Runs every call armed so far, as two seconds passing would.
    void step()
    {
        std::deque<Call> due;
        // The actions arm their next call by appending to pending. Taking the due calls out first
        // leaves those for the next step and keeps the loop off a queue that is changing.
        due.swap(pending);
        for (Call& call : due) {
            EXPECT_EQ(call.seconds, 2.0);
            call.action();
        }
    }
};

// The handler owns both sources; the raw pointers let a test change them while the handler lives.
// The handler is declared last because its initializer uses the other three members, and so it is
// also destroyed first.
struct Fixture {
    ScriptedProcessors* processors = new ScriptedProcessors;
    ScriptedDisks* disks = new ScriptedDisks;
    SteppedScheduler timer;
    CRSystemLoadHandler handler{std::unique_ptr<ProcessorLoadSource>(processors),
                                std::unique_ptr<DiskLoadSource>(disks), timer.scheduler()};
};

// The order is user, system, idle, nice, whereas a line of /proc/stat has nice in second place.
Ticks ticks(uint32_t processor, uint32_t user, uint32_t system, uint32_t idle, uint32_t nice)
{
    return Ticks{processor, user, system, idle, nice};
}

struct ProcessorCase {
    const char* name;
    std::vector<Ticks> before;
    std::vector<Ticks> after;
    float load;
};

TEST(SystemLoadHandlerTest, ProcessorLoadIsTheAverageBusyShare)
{
    // Busy time is user, system and nice together. In the first case processor 0 gains 20 + 5 + 5
    // = 30 busy ticks and 70 idle ones, processor 1 only idle ones, so the average is (0.30 + 0) /
    // 2 = 0.15. Where every counter wraps, 3 busy ticks stand against 3 idle ones. With a
    // processor offline the two that remain give (0.1 + 0.9) / 2; dividing by three would give
    // 0.33.
    const ProcessorCase cases[] = {
        {"two processors, (30 of 100) and (0 of 100)",
         {ticks(0, 100, 50, 1000, 5), ticks(1, 7, 7, 7, 7)},
         {ticks(0, 120, 55, 1070, 10), ticks(1, 7, 7, 107, 7)},
         0.15f},
        {"a processor without any tick adds 0",
         {ticks(0, 0, 0, 0, 0), ticks(1, 9, 9, 9, 9)},
         {ticks(0, 50, 0, 50, 0), ticks(1, 9, 9, 9, 9)},
         0.25f},
        {"a counter that wrapped from 4294967290 to 10 rose by 16",
         {ticks(0, 4294967290u, 0, 100, 0)},
         {ticks(0, 10, 0, 116, 0)},
         0.5f},
        {"every counter wraps",
         {ticks(0, 4294967295u, 4294967295u, 4294967295u, 4294967295u)},
         {ticks(0, 0, 0, 2, 0)},
         0.5f},
        {"a processor taken offline drops out without shifting the others",
         {ticks(0, 0, 0, 0, 0), ticks(1, 0, 0, 0, 0), ticks(2, 0, 0, 0, 0)},
         {ticks(0, 10, 0, 90, 0), ticks(2, 90, 0, 10, 0)},
         0.5f},
    };
    for (const ProcessorCase& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.processors->ticks = c.before;
        f.handler.ready();
        EXPECT_EQ(f.handler.currentCPULoad(), 0.0f);  // no time has passed yet
        f.processors->ticks = c.after;
        f.timer.step();
        EXPECT_FLOAT_EQ(f.handler.currentCPULoad(), c.load);
    }
}

TEST(SystemLoadHandlerTest, DiskLoadFollowsTheBusiestPeriodSoFar)
{
    Fixture f;
    f.processors->ticks = {ticks(0, 0, 0, 0, 0)};
    f.handler.ready();
    EXPECT_EQ(f.handler.currentDiskLoad(), 0.0f);

    struct Period {
        uint64_t moved;
        float load;
        uint64_t maximum;
    };
    // The maximum starts at 10000, so 4000 bytes make 0.4. The 500000 bytes then raise it and
    // count as full load, and later periods are divided by the new maximum: 100000 / 500000 = 0.2.
    // It does not come down after an idle period.
    const Period periods[] = {{4000, 0.4f, 10000},     {500000, 1.0f, 500000}, {100000, 0.2f, 500000},
                              {0, 0.0f, 500000},       {9999, 0.019998f, 500000}};
    for (const Period& period : periods) {
        SCOPED_TRACE(period.moved);
        // The source reports running totals, so a period's activity is added to what is already
        // there.
        f.disks->bytes["sda"] += period.moved;
        f.timer.step();
        EXPECT_EQ(f.handler.currentDiskActivityInPeriod(), period.moved);
        EXPECT_FLOAT_EQ(f.handler.currentDiskLoad(), period.load);
        EXPECT_EQ(f.handler.maxDiskActivityInAPeriod(), period.maximum);
    }
}

TEST(SystemLoadHandlerTest, TheDrivesAreThoseOfTheSetUp)
{
    Fixture f;
    f.processors->ticks = {ticks(0, 0, 0, 0, 0)};
    // Set before ready(), which is when the handler picks the drives it will follow.
    f.disks->present = {"sda", "sdb"};
    f.disks->bytes = {{"sda", 1000000}, {"sdb", 2000000}};
    f.handler.ready();

    // A drive attached later is never counted.
    f.disks->present = {"sda", "sdb", "sdc"};
    f.disks->bytes["sdc"] = 90000000;
    f.disks->bytes["sda"] += 2000;
    f.timer.step();
    EXPECT_EQ(f.handler.currentDiskActivityInPeriod(), 2000u);
    EXPECT_FLOAT_EQ(f.handler.currentDiskLoad(), 0.2f);

    // One that goes away takes its count with it: the total falls, and the
    // period counts as idle instead of wrapping into a huge maximum.
    f.disks->bytes.erase("sdb");
    f.disks->bytes["sda"] += 3000;
    // The total goes from 3002000 down to 1005000; an unsigned subtraction would turn that into an
    // enormous number.
    f.timer.step();
    EXPECT_EQ(f.handler.currentDiskActivityInPeriod(), 0u);
    EXPECT_EQ(f.handler.currentDiskLoad(), 0.0f);
    EXPECT_EQ(f.handler.maxDiskActivityInAPeriod(), 10000u);

    // The next period is measured from the lower total.
    f.disks->bytes["sda"] += 5000;
    f.timer.step();
    EXPECT_EQ(f.handler.currentDiskActivityInPeriod(), 5000u);
    EXPECT_FLOAT_EQ(f.handler.currentDiskLoad(), 0.5f);
}

TEST(SystemLoadHandlerTest, FailuresLeaveTheLoadsAtZero)
{
    {
        SCOPED_TRACE("set-up without processor counters samples nothing");
        Fixture f;
        f.processors->available = false;
        f.handler.ready();
        // The disk source works here, yet its sampling is not armed either.
        EXPECT_TRUE(f.timer.pending.empty());
        EXPECT_EQ(f.handler.currentCPULoad(), 0.0f);
        EXPECT_EQ(f.handler.currentDiskLoad(), 0.0f);
    }
    {
        SCOPED_TRACE("a failed processor sample stops processor sampling only");
        Fixture f;
        f.processors->ticks = {ticks(0, 0, 0, 0, 0)};
        f.handler.ready();
        f.processors->ticks = {ticks(0, 50, 0, 50, 0)};
        f.disks->bytes["sda"] += 5000;
        f.timer.step();
        EXPECT_FLOAT_EQ(f.handler.currentCPULoad(), 0.5f);
        f.processors->available = false;
        // This sample fails, which sets the load back to 0 and arms no further processor call.
        f.timer.step();
        EXPECT_EQ(f.handler.currentCPULoad(), 0.0f);
        EXPECT_EQ(f.timer.pending.size(), 1u);  // the disk's
        // The counters being readable again does not restart the sampling that stopped.
        f.processors->available = true;
        f.disks->bytes["sda"] += 2500;
        f.timer.step();
        EXPECT_EQ(f.handler.currentCPULoad(), 0.0f);
        EXPECT_FLOAT_EQ(f.handler.currentDiskLoad(), 0.25f);
    }
    {
        SCOPED_TRACE("ready runs once");
        Fixture f;
        f.processors->ticks = {ticks(0, 0, 0, 0, 0)};
        f.handler.ready();
        f.handler.ready();
        // One call for the processors and one for the disks; a second set-up would have made four.
        EXPECT_EQ(f.timer.pending.size(), 2u);
    }
}

TEST(SystemLoadHandlerTest, ClockSpeedText)
{
    struct Case {
        uint64_t hertz;
        QLocale::Language language;
        const char* text;
    };
    // Exactly 1000 MHz is still written in MHz. The GHz form uses the decimal sign of the default
    // locale, hence the comma in German.
    const Case cases[] = {{800000000, QLocale::English, "800MHz"},
                          {1000000000, QLocale::English, "1000MHz"},
                          {2660000000, QLocale::English, "2.66GHz"},
                          {2660000000, QLocale::German, "2,66GHz"},
                          {0, QLocale::English, ""}};
    for (const auto& [hertz, language, text] : cases) {
        SCOPED_TRACE(text);
        // Comes before ready(), so that the locale is in force whenever the handler makes its
        // text.
        QLocale::setDefault(QLocale(language));
        Fixture f;
        f.processors->clock = hertz;
        f.processors->ticks = {ticks(0, 0, 0, 0, 0), ticks(1, 0, 0, 0, 0)};
        f.handler.ready();
        EXPECT_EQ(f.handler.clockSpeed(), text);
        EXPECT_EQ(f.handler.cpuCount(), 2u);
        // An unknown clock rate does not stop sampling.
        EXPECT_EQ(f.timer.pending.size(), 2u);
    }
    // The default locale belongs to the whole process, so later tests must not inherit the last
    // case's.
    QLocale::setDefault(QLocale::system());
}

// The Linux sources, over real files laid out as /proc and /sys lay them out.
TEST(SystemLoadHandlerTest, LinuxCountersAreReadFromProcAndSys)
{
    TemporaryFolder folder;
    // Only the numbered lines become samples: the "cpu" line with the totals of all processors
    // would otherwise count as a third one.
    testfiles::writeFile(folder / "stat",
                         std::string("cpu  300 20 100 4000 7 0 3 0 0 0\n"
                                     "cpu0 100 10 50 2000 3 0 1 0 0 0\n"
                                     "cpu1 8589934592 10 50 2000 4 0 2 0 0 0\n"
                                     "intr 12345 0 0\nctxt 999\n"));
    testfiles::writeFile(folder / "cpuinfo", std::string("processor\t: 0\ncpu MHz\t\t: 2659.999\n"));
    // The frequency file named here does not exist, so the rate comes from cpuinfo: 2659.999 MHz
    // is 2659999000 Hz.
    ProcessorLoadSource processors(folder / "stat", folder / "no-cpufreq", folder / "cpuinfo");
    std::vector<Ticks> sample;
    ASSERT_TRUE(processors.sample(sample));
    ASSERT_EQ(sample.size(), 2u);
    EXPECT_EQ(sample[0].user, 100u);
    EXPECT_EQ(sample[0].nice, 10u);
    EXPECT_EQ(sample[0].system, 50u);
    EXPECT_EQ(sample[0].idle, 2000u);
    EXPECT_EQ(sample[1].processor, 1u);
    EXPECT_EQ(sample[1].user, 0u);  // 2^33 modulo 2^32
    uint64_t hertz = 0;
    ASSERT_TRUE(processors.clockRate(hertz));
    EXPECT_EQ(hertz, 2659999000u);
    // Once present, the frequency file takes precedence over cpuinfo. Its number is in kHz, so
    // 3400000 stands for 3.4 GHz.
    testfiles::writeFile(folder / "cpufreq", std::string("3400000\n"));
    ASSERT_TRUE(ProcessorLoadSource(folder / "stat", folder / "cpufreq", folder / "cpuinfo").clockRate(hertz));
    EXPECT_EQ(hertz, 3400000000u);
    EXPECT_FALSE(ProcessorLoadSource(folder / "missing").sample(sample));
    // And this machine's own counters read.
    EXPECT_TRUE(ProcessorLoadSource().sample(sample));
    EXPECT_FALSE(sample.empty());

    const std::string block = folder / "block";
    ::mkdir(block.c_str(), 0755);
    // The loop, ram and zram devices are not to be listed, as they are not physical drives.
    for (const char* disk : {"sda", "nvme0n1", "loop0", "ram0", "zram0"}) {
        ::mkdir((block + "/" + disk).c_str(), 0755);
    }
    // After the name, the third number is the sectors read and the seventh the sectors written, in
    // units of 512 bytes. The partition lines repeat their disk's traffic, so adding them would
    // count it twice.
    testfiles::writeFile(folder / "diskstats",
                         std::string("   8       0 sda 100 0 10 0 50 0 20 0 0 0 0 0 0 0 0 0 0\n"
                                     "   8       1 sda1 100 0 10 0 50 0 20 0 0 0 0 0 0 0 0 0 0\n"
                                     " 259       0 nvme0n1 1 0 1000 0 1 0 1000 0 0 0 0\n"
                                     " 259       1 nvme0n1p1 1 0 1000 0 1 0 1000 0 0 0 0\n"
                                     "   7       0 loop0 1 0 777 0 0 0 0 0 0 0 0\n"
                                     " 252       0 zram0 1 0 888 0 1 0 888 0 0 0 0\n"));
    DiskLoadSource disks(folder / "diskstats", block);
    const std::vector<std::string> whole = disks.wholeDisks();
    // The names are expected in alphabetical order, not in the order of creation.
    EXPECT_EQ(whole, (std::vector<std::string>{"nvme0n1", "sda"}));
    EXPECT_EQ(disks.bytesMoved(whole), (10u + 20u + 1000u + 1000u) * 512u);
    EXPECT_EQ(disks.bytesMoved({"sda"}), 30u * 512u);
}

}  // namespace
