// The stand-in's data: databases of collections of documents, their indexes,
// and, with a data folder, the journal and snapshot that keep them.
//
// What an acknowledgement means: a write is answered once its journal record
// has been handed to the kernel with write(2); the journal is flushed to disk
// with fdatasync about once a second (Sync, from housekeeping). A crash of the
// process loses nothing acknowledged, a power cut can lose about the last
// second of acknowledged writes. A journal write that fails is undone: the
// file is cut back to its last whole record and memory is read back from the
// files, so a refused write is neither shown nor kept.
//
// Every journal and snapshot record is a BSON document ending in a CRC-32C
// of its bytes ("k"); the snapshot ends in a record counting the others.
// Folders written before the checksums are read and rewritten at the start.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tools/mongo_standin/bson_util.h"

namespace mongo_standin {

struct IndexSpec {
  std::string name;
  DocBytes key;  // ordered key document
  std::vector<std::string> fields;
  bool unique = false;
  bool sparse = false;
  DocBytes partial;  // partialFilterExpression, empty when none
  std::optional<int64_t> expire_after_seconds;
  DocBytes spec;  // as listIndexes shows it
  // Unique indexes only: index key -> record holding it.
  std::unordered_map<std::string, uint64_t> entries;

  // Same key and options (the name aside).
  bool SameOptions(const IndexSpec& other) const;
};

// Reads a createIndexes entry; throws CommandError when it is not valid.
IndexSpec ParseIndexSpec(const bson_value_t& spec);
// The name the server gives an index without one: "a_1_b_-1".
std::string DefaultIndexName(const bson_value_t& key);

struct Collection {
  std::string db, name;
  std::map<uint64_t, DocBytes> docs;  // record id -> document, in insertion order
  std::unordered_map<std::string, uint64_t> by_id;
  std::vector<IndexSpec> indexes;  // besides _id_
  uint64_t next_rid = 1;

  const IndexSpec* FindIndex(std::string_view index_name) const;
};

class Store {
 public:
  struct Options {
    std::optional<std::filesystem::path> dbpath;
    size_t snapshot_after_bytes = size_t{64} << 20;
  };
  explicit Store(Options options);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Every access holds this lock.
  std::mutex& mutex() { return mu_; }

  Collection* Find(std::string_view db, std::string_view coll);
  Collection& Obtain(const std::string& db, const std::string& coll, bool* created = nullptr);
  bool Drop(const std::string& db, const std::string& coll);
  bool DropDatabase(const std::string& db);
  std::vector<std::string> Databases() const;
  std::vector<const Collection*> Collections(const std::string& db) const;

  // Documents must carry _id first. Each throws CommandError(DuplicateKey)
  // before changing anything when a unique index refuses the document.
  uint64_t Insert(Collection& c, DocBytes doc);
  void Replace(Collection& c, uint64_t rid, DocBytes doc);
  void Remove(Collection& c, uint64_t rid);
  // Matching records in insertion order; limit 0 means all.
  std::vector<uint64_t> Match(const Collection& c, const bson_value_t& filter, size_t limit) const;

  void CreateIndex(Collection& c, IndexSpec spec);
  void DropIndex(Collection& c, const std::string& name);

  // Deletes documents whose TTL index date plus its expiry is at or before now.
  size_t ExpireTtl(int64_t now_ms);

  // Journal records are written in groups: the records of every command that
  // finished while a write was under way go out together in the next write.
  struct JournalGroup;
  using JournalTicket = std::shared_ptr<JournalGroup>;
  // Under mutex(): the group holding the last journal record so far, empty
  // when it is written already.
  JournalTicket Ticket();
  // Under mutex(), before a command: after a refused journal write, memory
  // again holds what the files hold, so that later commands see none of it.
  void DropRefusedWrites();
  // Returns once the group is written, writing it (with every record behind
  // it) unless another thread is writing; needs no lock, so that commands of
  // other connections can run meanwhile. Throws when the journal cannot be
  // written. Every answer waits for it: nothing is acknowledged or shown
  // before the journal holds it.
  void AwaitJournal(const JournalTicket& ticket);
  // Writes the journal records of the changes made so far (AwaitJournal of Ticket).
  void Commit();
  void Sync();
  bool SnapshotDue();
  // Writes every collection to a new snapshot and empties the journal.
  void Snapshot();

 private:
  // What ReadFolder found: whether a snapshot was there, and whether a file
  // predates the checksums (the folder is then rewritten at the start).
  struct FolderState {
    bool snapshot = false;
    bool old_format = false;
  };
  // Reads snapshot and journal into the (empty) collections and drops a torn
  // last journal record. Throws std::runtime_error naming the file and offset
  // of any other damage, before changing a file. Under journal_mu_, or before
  // serving.
  FolderState ReadFolder();
  // Under mu_ and journal_mu_, after a refused journal write: memory again
  // holds exactly what the files hold. Stops the process when it cannot.
  void RestoreFromFolder();
  void Journal(const bson_t* record);
  void JournalPut(const Collection& c, const DocBytes& doc);
  // Appends a record of {s: the next sequence number, fields fill appends}.
  template <typename Fill>
  void Journal(size_t size_hint, Fill&& fill);
  void Load();
  void ApplyRecord(const bson_value_t& record);
  void AddEntries(Collection& c, uint64_t rid, const bson_value_t& doc);
  void RemoveEntries(Collection& c, uint64_t rid, const bson_value_t& doc);
  void CheckUnique(const Collection& c, uint64_t rid, const bson_value_t& doc) const;

  Options options_;
  std::mutex mu_;
  std::map<std::string, std::map<std::string, Collection>, std::less<>> dbs_;
  bool journaling_ = false;
  int journal_fd_ = -1;
  int lock_fd_ = -1;
  uint64_t seq_ = 0;

  // Taken after mu_ when both are held; a journal writer holds it alone.
  std::mutex journal_mu_;
  std::condition_variable journal_cv_;
  size_t journal_bytes_ = 0;
  std::string pending_;  // records not yet handed to a writer, in apply order
  std::string spare_;    // the last written buffer, kept for its capacity
  JournalTicket open_group_;  // the group pending_ goes out in
  JournalTicket last_group_;  // the group of the last record
  bool writing_ = false;
  // Set when a journal write failed and memory still holds what it refused:
  // records applied meanwhile are not journaled and their commands fail,
  // until the next Ticket() restores memory from the files.
  std::string failure_;
};

struct Store::JournalGroup {
  bool done = false;
  std::string error;  // why the write failed; empty when it did not
};

// The byte key of a document's _id.
std::string IdKey(const bson_value_t& id);

}  // namespace mongo_standin
