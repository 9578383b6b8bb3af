/*
 * Exercises the database on a real file in a temporary folder. The first test writes in one
 * transaction and reads back in another, to pin down byte order, sequences per bucket, the write
 * ban in View and the rollback of a failed Update. The second checks that the file lock keeps a
 * second handle out until the first is gone.
 */
#include "device/boltdb/bolt_db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "testing/temp_dir.h"

namespace larimo::device {
namespace {

using testutil::TempDir;

TEST(BoltDB, BucketsKeysInByteOrderAndSequences) {
  TempDir d;
  auto db = BoltDB::Open(d.path() + "/bolt.db", 0600);
  ASSERT_TRUE(db.ok()) << db.error().message();
  struct stat st {};
  ASSERT_EQ(stat((d.path() + "/bolt.db").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions, which must be exactly those
  // given to Open.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // "\xff" sorts after "b" as bytes; the quote would break a query built from text.
  ASSERT_TRUE((*db)
                  ->Update([](BoltTx& tx) -> Status {
                    LARIMO_RETURN_IF_ERROR(tx.Put("b1", "a", "1"));
                    LARIMO_RETURN_IF_ERROR(tx.Put("b1", std::string("\xff", 1), "3"));
                    LARIMO_RETURN_IF_ERROR(tx.Put("b1", "b'", "2"));
                    LARIMO_RETURN_IF_ERROR(tx.Put("b2", "a", "other"));
                    EXPECT_EQ(*tx.NextSequence("b1"), 1u);
                    EXPECT_EQ(*tx.NextSequence("b1"), 2u);
                    EXPECT_EQ(*tx.NextSequence("b2"), 1u);
                    return Ok();
                  })
                  .ok());
  ASSERT_TRUE((*db)
                  ->View([](BoltTx& tx) -> Status {
                    EXPECT_EQ(tx.Get("b1", "a").value_or(""), "1");
                    // "b" itself is not stored; "b'" is the next key, since a string sorts before
                    // its longer extensions.
                    EXPECT_EQ(tx.Seek("b1", "b")->key, "b'");
                    EXPECT_EQ(tx.Last("b1")->value, "3");
                    EXPECT_EQ(tx.Prev("b1", "b'")->key, "a");
                    // "a" is the first key of b1. The "a" in b2 must not show up, as cursors stay
                    // inside their bucket.
                    EXPECT_FALSE(tx.Prev("b1", "a"));
                    EXPECT_FALSE(tx.Put("b1", "x", "y").ok());
                    return Ok();
                  })
                  .ok());
  // A failed update leaves nothing behind.
  EXPECT_FALSE((*db)
                   ->Update([](BoltTx& tx) -> Status {
                     EXPECT_TRUE(tx.Delete("b1", "a").ok());
                     // The delete above succeeded inside the transaction, so finding "a" again
                     // later proves the rollback and not a refused delete.
                     return NewError("stop");
                   })
                   .ok());
  EXPECT_TRUE((*db)
                  ->View([](BoltTx& tx) -> Status {
                    EXPECT_TRUE(tx.Get("b1", "a"));
                    return Ok();
                  })
                  .ok());
}

TEST(BoltDB, SecondOpenWaitsForTheLockThenTimesOut) {
  TempDir d;
  auto first = BoltDB::Open(d.path() + "/bolt.db", 0600);
  ASSERT_TRUE(first.ok());
  auto t0 = std::chrono::steady_clock::now();
  // The lock belongs to an open file and not to the process, so a second Open in the same process
  // is kept out as well.
  auto second = BoltDB::Open(d.path() + "/bolt.db", 0600, std::chrono::milliseconds(200));
  EXPECT_TRUE(Is(second.error(), ErrBoltTimeout));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
  // Drops the last handle; its destructor frees the lock, and the next Open gets it at once.
  first->reset();
  EXPECT_TRUE(BoltDB::Open(d.path() + "/bolt.db", 0600, std::chrono::milliseconds(200)).ok());
}

}  // namespace
}  // namespace larimo::device
