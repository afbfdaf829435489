// Writing an edit's plan, and what the plan and the write tell the caller.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "zra/edit.h"
#include "zra/error.h"
#include "zra/names.h"
#include "zra/pack_ahead.h"

namespace zra {

// Writes a planned edit to an archive and reports what became of its entries. AddToArchive runs
// the whole path: take the turn, open a Reader, plan, call WriteEdit, then let AccountOf and
// TallyOf read the plan beside the WriteResult. Entries, fates, copied and damaged are matched by
// position, so their order must hold from planning to reporting. An entry still marked Compared is
// resolved in the reports from result.copied; SettleComparisons decides it before a write instead
// and updates the plan to match.
WriteResult WriteEdit(Env& env, const std::string& path, const EditPlan& plan,
                      const EditWriteOptions& options) {
  WriteOptions write;
  write.replaceAtomically = true;
  write.checkCopies = true;
  // Names the system's own readers would call damaged are refused before writing.
  write.nameRules = SystemNameRules();
  // The archive being changed may be the target; nothing reads them after the write.
  write.closeBeforeReplacing = plan.archives;
  // Lives outside the if because the callback holds a reference to it while WriteArchive runs.
  // Calls for sizes 100 and 50 leave entries at 2 and bytes at 150.
  EditProgress done;
  if (options.progress) {
    write.progress = [&](std::size_t index, const DirEntry& d) {
      done.entry = index;
      ++done.entries;
      // A negative size counts as 0; cast directly, it would become a huge unsigned number.
      done.bytes += static_cast<std::uint64_t>(std::max<std::int32_t>(0, d.Size));
      // Raised on the writing thread, this fails the write as any failure does.
      if (!options.progress(done)) throw Error(Errc::Cancelled, "cancelled");
    };
  }
  return WriteArchive(env, path, plan.entries, write, options.threads);
}

// Needs a fate for every entry. Where result.copied is too short or empty, a Compared entry is
// reported as Replaced.
std::vector<EntryAccount> AccountOf(const EditPlan& plan, const WriteResult& result) {
  std::vector<EntryAccount> account(plan.entries.size());
  for (std::size_t i = 0; i < account.size(); ++i) {
    EntryAccount& a = account[i];
    a.name = plan.entries[i].name;
    a.change = plan.fates[i].change;
    a.old = plan.fates[i].old;
    a.copied = i < result.copied.size() && result.copied[i];
    if (a.change == Change::Compared) a.change = a.copied ? Change::Kept : Change::Replaced;
    if (i < result.damaged.size()) a.damage = result.damaged[i];
  }
  return account;
}

// A file whose length comes back negative adds nothing: 10 bytes in memory, a file giving -1 and a
// raw entry of size 20 total 30.
std::uint64_t PlannedBytes(Env& env, const EditPlan& plan) {
  std::uint64_t total = 0;
  for (const NewEntry& e : plan.entries) {
    switch (e.source.type) {
      case EntrySource::Type::Memory:
        total += e.source.bytes.size();
        break;
      case EntrySource::Type::File:
        total +=
            static_cast<std::uint64_t>(std::max<std::int64_t>(0, env.FileLength(e.source.path)));
        break;
      case EntrySource::Type::Raw:
        total += static_cast<std::uint64_t>(
            std::max<std::int32_t>(0, e.source.archive->entry(e.source.index).size));
        break;
    }
  }
  return total;
}

Tally TallyOf(const EditPlan& plan, const std::vector<bool>& copied) {
  Tally tally;
  for (std::size_t i = 0; i < plan.fates.size(); ++i) {
    switch (plan.fates[i].change) {
      case Change::Added:
        ++tally.added;
        break;
      case Change::Kept:
        ++tally.kept;
        break;
      case Change::Replaced:
        ++tally.replaced;
        break;
      case Change::Compared:
        // The conditional yields the counter itself, so the increment lands on kept or replaced.
        // The test must stay the same as AccountOf's, or totals and entries would disagree.
        ++(i < copied.size() && copied[i] ? tally.kept : tally.replaced);
        break;
    }
  }
  tally.removed = plan.gone.size();
  return tally;
}

void SettleComparisons(Env& env, EditPlan& plan, unsigned threads) {
  std::vector<std::size_t> compared;
  for (std::size_t i = 0; i < plan.entries.size(); ++i) {
    if (plan.fates[i].change == Change::Compared) compared.push_back(i);
  }
  // Not vector<bool>: its elements share bytes, and threads writing neighbouring ones would race.
  std::vector<char> same(compared.size(), 0);
  std::vector<std::exception_ptr> failures(compared.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    // fetch_add hands out an index once, so no two threads test the same entry.
    for (std::size_t k; (k = next.fetch_add(1)) < compared.size();) {
      try {
        same[k] = plan.entries[compared[k]].source.unchanged() ? 1 : 0;
      } catch (...) {
        // An exception leaving a thread's function would end the process, so it is kept for the
        // calling thread.
        failures[k] = std::current_exception();
      }
    }
  };
  // The calling thread is one of the count: with threads 0, 4 processors and 3 comparisons, count
  // is 3 and two workers start. With no comparisons it is 1.
  const unsigned count = std::max(
      1u, std::min<unsigned>(threads > 0 ? threads : env.ProcessorCount(),
                             static_cast<unsigned>(std::min<std::size_t>(compared.size(), 1024))));
  std::vector<std::thread> workers;
  for (unsigned t = 1; t < count; ++t)
    workers.emplace_back(work);
  work();
  for (std::thread& t : workers)
    t.join();
  // Rethrown before the loop below touches the plan, so a failed comparison leaves the plan as it
  // was. The earliest failure in plan order wins.
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  for (std::size_t k = 0; k < compared.size(); ++k) {
    const std::size_t i = compared[k];
    if (same[k] != 0) {
      NewEntry& e = plan.entries[i];
      // Built before e is overwritten, since it reads e.source; the plan's own name and kind are
      // then carried over.
      NewEntry copy = NewEntry::FromArchive(e.source.archive, e.source.index);
      copy.name = std::move(e.name);
      copy.kind = e.kind;
      e = std::move(copy);
      plan.fates[i].change = Change::Kept;
      --plan.compared;
      ++plan.copied;
    } else {
      plan.entries[i].source.unchanged = nullptr;
      plan.entries[i].source.archive = nullptr;
      plan.fates[i].change = Change::Replaced;
      --plan.compared;
      ++plan.compressed;
    }
  }
}

EditOutcome AddToArchive(Env& env, const std::string& path, const std::vector<std::string>& files,
                         const AddOptions& options, const EditWriteOptions& write) {
  // Held from before the archive is read until the new one is in its place.
  const std::unique_ptr<EditTurn> turn = options.dryRun ? nullptr : env.TakeEditTurn(path, {});
  const auto archive = std::make_shared<const Reader>(Reader::Open(env, path));
  EditPlan plan = PlanAdd(env, archive, files, options);
  // Stays empty on a dry run, so the reports then rest on the plan alone.
  WriteResult result;
  if (!options.dryRun) result = WriteEdit(env, path, plan, write);
  EditOutcome outcome;
  outcome.entries = AccountOf(plan, result);
  outcome.tally = TallyOf(plan, result.copied);
  outcome.notes = std::move(plan.notes);
  return outcome;
}

}  // namespace zra
