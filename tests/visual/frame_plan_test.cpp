// The table of movie formats and the frame plan every writer and check uses.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <cascade/visual/frame_plan.hpp>
#include <cascade/visual/frame_writer.hpp>
#include <cascade/visual/movie_format.hpp>

namespace {

// The type goes first in params and the size second; the plan's counts depend on that order.
cascade::defect_class record(float type, float size) {
  cascade::defect_class d;
  d.params = {type, size};
  return d;
}

TEST(MovieFormats, EachIsInTheTableAtItsOwnPlaceAndName) {
  std::set<std::string> names;
  for (const cascade::movie_format_info& info : cascade::movie_formats()) {
    // Addresses are compared, so lookup by format and lookup by name must both return the table's
    // own entry, not an equal copy.
    EXPECT_EQ(&cascade::info_of(info.format), &info) << info.name;
    EXPECT_EQ(cascade::movie_format_named(info.name), &info) << info.name;
    // insert reports false in second for a name already seen, which catches duplicates.
    EXPECT_TRUE(names.insert(std::string(info.name)).second) << info.name;
    EXPECT_EQ(info.extension.front(), '.') << info.name;
  }
  EXPECT_EQ(cascade::movie_format_named("gif"), nullptr);
  EXPECT_EQ(cascade::info_of(cascade::movie_format::lumeno).name, "movie");
  EXPECT_FALSE(cascade::info_of(cascade::movie_format::lumeno).header.empty());
}

TEST(FramePlan, CountsOnceWhatEveryFormatNeeds) {
  cascade::run_state state;
  state.defect = {record(1, 3), record(0, 0), record(-2, 5), record(-1, 2), record(2, 7)};
  state.defect_count = 4;  // the last record is not drawn
  const cascade::frame_plan plan = cascade::plan_frame(state);
  // Sizes 3, 0, 5 and 2 give 10 points in 3 clusters, as the empty record counts as a record but
  // not as a cluster. The first negative type is at index 2.
  EXPECT_EQ(plan.records, 4u);
  EXPECT_EQ(plan.points, 10);
  EXPECT_EQ(plan.clusters, 3);
  EXPECT_EQ(plan.last_points, 2);
  EXPECT_EQ(plan.first_negative, 2);
  EXPECT_EQ(plan.negative_type, -2);
  // With the flag true, extxyz counts one particle per cluster, while xyz still counts every
  // point.
  EXPECT_EQ(plan.particles(cascade::info_of(cascade::movie_format::extxyz), true), 3);
  EXPECT_EQ(plan.particles(cascade::info_of(cascade::movie_format::xyz), true), 10);
  // The running totals are 3, 3, 8 and 10, so index 2 is the first to go past 7.
  EXPECT_EQ(cascade::record_past(state, 7), 2u);

  // LAMMPS has no type for a negative one; the others draw it.
  const auto problem = [&](cascade::movie_format f) {
    const auto check = cascade::info_of(f).check_frame;
    // A format without a check accepts every plan.
    if (check == nullptr) return std::string();
    const cascade::status drawable = check(plan);
    return drawable ? std::string() : drawable.error().what;
  };
  // The message numbers records from one, so index 2 reads as record 3; rfind from position 0
  // tests only the prefix.
  EXPECT_EQ(problem(cascade::movie_format::lammps).rfind("record 3 has type -2, which no LAMMPS type", 0),
            0u);
  EXPECT_EQ(problem(cascade::movie_format::extxyz), "");
  cascade::string_sink sink;
  cascade::block_writer out(sink);
  EXPECT_FALSE(
      cascade::write_frame(cascade::movie_format::lammps, state, plan, 0, 0, {}, cascade::runtime(), out)
          .ok());
  out.flush();
  EXPECT_EQ(sink.text, "");

  // Sizes that overflow a sum saturate.
  state.defect = {record(0, 3e18f), record(0, 3e18f), record(0, 1)};
  state.defect_count = 3;
  EXPECT_EQ(cascade::plan_frame(state).points, cascade::most_count);
  // The first 3e18 stays below the cap and the second crosses it, so the answer is index 1.
  EXPECT_EQ(cascade::record_past(state, cascade::most_count - 1), 1u);
}

}  // namespace
