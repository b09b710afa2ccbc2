/*
 * Checks component ownership, removal notices and name lookup, then how a string list splits,
 * joins and copies text. The two helper components report through plain counters, so a test can
 * read the effect of a deletion after the object itself is gone.
 */
#include <gtest/gtest.h>

#include "Classes.h"
#include "SysUtils.h"

using namespace qmx;

namespace {

// Counts the notifications it hears and forgets a referenced component when it goes.
class Watcher : public TComponent {
public:
  using TComponent::TComponent;
  TComponent* Ref = nullptr;
  int Removals = 0;
  void Notification(TComponent* c, TOperation op) override {
    // The base class handles the notice first; Ref is then cleared so that it never dangles.
    TComponent::Notification(c, op);
    if (op == TOperation::opRemove && c == Ref) {
      Ref = nullptr;
      ++Removals;
    }
  }
};

class Counted : public TComponent {
public:
  Counted(TComponent* owner, int* alive) : TComponent(owner), alive_(alive) { ++*alive_; }
  ~Counted() override { --*alive_; }

private:
  // Not owned: the int must outlive every Counted that points to it, since the destructor writes
  // through it.
  int* alive_;
};

}  // namespace

TEST(Component, OwnerFreesOwnedComponents) {
  int alive = 0;
  auto* owner = new TComponent(nullptr);
  auto* a = new Counted(owner, &alive);
  new Counted(owner, &alive);
  EXPECT_EQ(owner->ComponentCount(), 2);
  EXPECT_EQ(a->Owner(), owner);
  // Deleting an owned component by hand takes it off the owner's list, so deleting the owner later
  // does not free it twice; alive goes 2, 1, 0.
  delete a;
  EXPECT_EQ(owner->ComponentCount(), 1);
  delete owner;
  EXPECT_EQ(alive, 0);
}

TEST(Component, FreeNotificationClearsReferenceOnce) {
  Watcher w(nullptr);
  auto* other = new TComponent(nullptr);
  w.Ref = other;
  w.FreeNotification(other);
  w.FreeNotification(other);  // one entry per pair
  delete other;
  EXPECT_EQ(w.Ref, nullptr);
  EXPECT_EQ(w.Removals, 1);
}

TEST(Component, FindComponentIgnoresCase) {
  TComponent owner(nullptr);
  auto* c = new TComponent(&owner);
  c->SetName("LoadingQMX");
  EXPECT_EQ(owner.FindComponent("loadingqmx"), c);
  EXPECT_EQ(owner.FindComponent("other"), nullptr);
}

TEST(StringList, TextAndAssign) {
  TStringList a;
  // CRLF and a bare LF both end a line, the empty line is kept as item 2, and "four" counts
  // without a line end.
  a.SetText("one\r\ntwo\n\nfour");
  ASSERT_EQ(a.Count(), 4);
  EXPECT_EQ(a[2], "");
  EXPECT_EQ(a.Text(), "one\r\ntwo\r\n\r\nfour\r\n");
  TStringList b;
  b.Assign(&a);
  EXPECT_EQ(b.Items(), a.Items());
  EXPECT_THROW(b.Strings(4), EListError);
  EXPECT_THROW(b.Assign(nullptr), EConvertError);
}
