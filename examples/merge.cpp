// Merges mods into a game archive through the installed library, as a mod manager
// would: the base's entries, each mod's replacing those of the same name or added, in
// order, written as OUTPUT (which may be the base itself). Says what each mod did.
//
//   merge OUTPUT BASE MOD...
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <zra/edit.h>
#include <zra/env.h>
#include <zra/error.h>
#include <zra/reader.h>
#include <zra/text.h>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s OUTPUT BASE MOD...\n", argv[0]);
    return 2;
  }
  zra::Env& env = zra::Env::Default();
  try {
    std::vector<std::shared_ptr<const zra::Reader>> archives;
    for (int i = 2; i < argc; ++i)
      archives.push_back(std::make_shared<const zra::Reader>(zra::Reader::Open(env, argv[i])));
    const zra::EditPlan plan = zra::PlanMerge(env, archives);
    for (std::size_t m = 0; m < plan.overlays.size(); ++m) {
      for (const std::string& name : plan.overlays[m].replaced)
        std::printf("%s replaces %s\n", argv[m + 3], zra::QuotedName(name).c_str());
      for (const std::string& name : plan.overlays[m].added)
        std::printf("%s adds %s\n", argv[m + 3], zra::QuotedName(name).c_str());
    }

    zra::EditWriteOptions options;
    const std::uint64_t total = zra::PlannedBytes(env, plan);
    options.progress = [total](const zra::EditProgress& p) {
      std::fprintf(stderr, "\r%3d%%", total == 0 ? 100 : static_cast<int>(p.bytes * 100 / total));
      return true;  // false would cancel, leaving OUTPUT as it was
    };
    const zra::WriteResult result = zra::WriteEdit(env, argv[1], plan, options);
    std::fprintf(stderr, "\n");
    for (const zra::EntryAccount& entry : zra::AccountOf(plan, result)) {
      if (!entry.damage.empty())
        std::printf("%s: damaged, copied as it is: %s\n", zra::QuotedName(entry.name).c_str(),
                    entry.damage.c_str());
    }
    const zra::Tally tally = zra::TallyOf(plan, result.copied);
    std::printf("%s: %zu replaced, %zu added, %zu kept\n", argv[1], tally.replaced, tally.added,
                tally.kept);
  } catch (const zra::Error& e) {
    std::fprintf(stderr, "%s%s%s\n", e.path().c_str(), e.path().empty() ? "" : ": ", e.what());
    return 1;
  }
  return 0;
}
