/*
 * Checks the single progress line drawn for a Progress message: its layout on a wide terminal, how
 * the '#' fill follows and clamps the percentage, and that the line stays short of the last column
 * while keeping the percentage. It also checks how overlong step text is cut with an ellipsis, and
 * the elapsed-time format with and without hours.
 */
#include "Output.h"

#include <cstdio>

#include <gtest/gtest.h>

namespace {

// Formats percent with three decimals, the way the service's notifications carry it (45.3 becomes
// "45.300"), stores it in a Progress message and draws it for the given terminal width.
std::string render(const std::string& procedure, double percent, const std::string& text, int64_t elapsedMs,
                   int columns) {
    char sent[32];
    std::snprintf(sent, sizeof sent, "%.3f", percent);
    ServiceMessage m;
    m.kind = ServiceMessage::Kind::Progress;
    m.procedure = procedure;
    m.percent = sent;
    m.text = text;
    return Output::bar(m, elapsedMs, columns);
}

TEST(OutputBar, ShowsNamePercentElapsedAndStepWhenThereIsRoom) {
    const std::string line = render("erase_upgrade", 45.3, "Installing Python", 7000, 100);
    // rfind with position 0 matches only at the start, so the line must begin with the procedure
    // name and the bar's opening bracket.
    EXPECT_EQ(line.rfind("erase_upgrade [", 0), 0u) << line;
    EXPECT_NE(line.find(" 45.3%"), std::string::npos) << line;
    EXPECT_NE(line.find("0:07"), std::string::npos) << line;
    // 17 is the length of "Installing Python", so the step text must be the last characters of the
    // line.
    EXPECT_EQ(line.substr(line.size() - 17), "Installing Python") << line;
}

TEST(OutputBar, FillMatchesThePercentage) {
    // Returns the count of '#' between the brackets and the bar's total width. At 0 percent this
    // yields the width with no fill, which the checks below use as the reference.
    auto fill = [](double percent) {
        const std::string line = render("p", percent, "", 0, 80);
        const size_t open = line.find('['), close = line.find(']');
        const std::string bar = line.substr(open + 1, close - open - 1);
        return std::make_pair(std::count(bar.begin(), bar.end(), '#'), bar.size());
    };
    auto [none, width] = fill(0);
    EXPECT_EQ(none, 0);
    EXPECT_EQ(fill(100).first, static_cast<long>(width));
    // At 50 percent the expected fill is half the width, rounded down as integer division does.
    EXPECT_EQ(fill(50).first, static_cast<long>(width / 2));
    // Out-of-range values are drawn at the nearest end, never past it.
    EXPECT_EQ(fill(250).first, static_cast<long>(width));
    EXPECT_EQ(fill(-5).first, 0);
}

TEST(OutputBar, NeverReachesTheLastColumn) {
    const std::string longest = "Preparing to flash Z-Wave firmware";
    // Widths below kMinColumns are treated as kMinColumns, so the limit is one less than
    // max(columns, kMinColumns). At 1 column the limit is therefore kMinColumns - 1, not 0. The
    // longest step text and an hour of elapsed time make this the widest content.
    for (int columns = 1; columns <= 140; ++columns) {
        const std::string line = render("migration_upgrade", 100.0, longest, 3600000, columns);
        const int limit = std::max(columns, Output::kMinColumns) - 1;
        EXPECT_LE(static_cast<int>(line.size()), limit) << columns;
        EXPECT_NE(line.find("100.0%"), std::string::npos) << columns << ": " << line;
    }
}

TEST(OutputBar, LongStepTextIsCutVisibly) {
    const std::string line = render("erase_upgrade", 55.7, "Preparing to flash Z-Wave firmware", 0, 60);
    EXPECT_EQ(line.substr(line.size() - 3), "...") << line;
    EXPECT_NE(line.find("Preparing"), std::string::npos) << line;
}

TEST(OutputBar, StepTextWinsOverALongBarAt80Columns) {
    const std::string line = render("erase_upgrade", 55.7, "Preparing to flash Z-Wave firmware", 0, 80);
    EXPECT_NE(line.find("Preparing to flash Z-Wave firmware"), std::string::npos) << line;
}

TEST(OutputBar, ElapsedTime) {
    EXPECT_EQ(Output::elapsed(0), "0:00");
    EXPECT_EQ(Output::elapsed(59999), "0:59");
    EXPECT_EQ(Output::elapsed(754000), "12:34");
    // 3723000 ms is 1 h 2 min 3 s, so hours appear and the minutes are padded to two digits. 59999
    // ms shows as 0:59 because seconds are cut, not rounded, and 754000 ms is 12:34.
    EXPECT_EQ(Output::elapsed(3723000), "1:02:03");
    EXPECT_EQ(Output::elapsed(-5), "0:00");
}

} // namespace
