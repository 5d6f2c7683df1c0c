// Rows written straight into the service's journal, as the journal of a
// device used for long holds them, for the tests of the real service.
// REQUIRES: in the isolated runner, the service's folders made (it ran once)
// and the service stopped.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "fakes/framework_services.h"
#include "service/core/paths.h"
#include "zemsdk/journal/journal.h"
#include "zemsdk/utils/random.h"

namespace journal_rows {

// Writes `events`, in order, into the service's journal; the rows are there
// when it returns.
inline void WriteJournalEvents(const std::vector<zemsdk::journal::Event>& events) {
  const std::string path = std::string(service::kDataFolder) + service::kJournalFileName;
  // The password the SDK keeps beside the journal, as the service reads it.
  const std::string password = zemsdk::utils::GetOrCreateStoredPassword(path + "-crypto");
  fakes::FrameworkLocator env;
  oxa::intrusive_ptr<oxa::IObjectFactory> factory;
  ASSERT_EQ(oxa::kOk, zemsdk::journal::MakeJournalFactory(env.locator(), factory.Ref()));
  oxa::intrusive_ptr<zemsdk::journal::IJournalConstruct> journal;
  ASSERT_EQ(oxa::kOk, factory->CreateInstance(
                          env.locator(), zemsdk::journal::IJournalConstruct::kIid, journal.Ref()));
  zemsdk::journal::JournalParams params;
  params.databasePath.assign(path.data(), path.size());
  params.password.assign(password.data(), password.size());
  ASSERT_EQ(oxa::kOk, journal->Construct(params));
  ASSERT_EQ(oxa::kOk,
            env.locator()->RegisterService(env.locator()->NextServiceId(), journal.get()));
  oxa::intrusive_ptr<zemsdk::journal::IJournalWriter> writer;
  ASSERT_EQ(oxa::kOk,
            env.locator()->GetInterface(zemsdk::journal::IJournalWriter::kIid, 0, writer.Ref()));
  for (const zemsdk::journal::Event& event : events) {
    // A full write queue takes the event once the writer made room.
    oxa::result_t added;
    while ((added = writer->AddEvent(event)) == oxa::kErrOutOfSpace) std::this_thread::yield();
    ASSERT_EQ(oxa::kOk, added);
  }
  // The journal writes what is queued as it goes, with the locator.
}

}  // namespace journal_rows
