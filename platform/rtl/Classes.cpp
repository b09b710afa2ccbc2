/*
 * Gives objects run-time class information, an ownership tree and a list of strings that reports
 * its changes. Class records are linked through Parent, and lookups climb from the most derived
 * class upwards, matching names without regard to case. Components are held by an owner that
 * deletes them, and may also be linked pairwise so that each hears of the other's end. Both kinds
 * of news travel through Notification, so the order of the steps in destruction and removal
 * matters.
 */
#include "Classes.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "ResStrings.h"
#include "SysUtils.h"

namespace qmx {

// The size test comes first because std::equal reads as many characters from b as a holds. The
// casts keep bytes above 127 from reaching tolower as negative values, which is undefined.
bool SameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// ---------------------------------------------------------------------------------------------
// Class information

std::vector<const TPropInfo*> TClassInfo::AllProps() const {
  std::vector<const TPropInfo*> result;
  if (Parent != nullptr) result = Parent->AllProps();
  for (const TPropInfo& p : Props) {
    auto same = std::find_if(result.begin(), result.end(), [&](const TPropInfo* q) { return SameText(q->Name, p.Name); });
    // A redeclared property takes over its ancestor's slot, so the inherited order stays. With
    // Name and Tag inherited, a class declaring TAG and Left yields Name, its own TAG, Left.
    if (same != result.end())
      *same = &p;
    else
      result.push_back(&p);
  }
  return result;
}

const TPropInfo* TClassInfo::FindProp(const std::string& name) const {
  // Starting at the class itself lets a redeclared property hide the inherited one, in agreement
  // with AllProps.
  for (const TClassInfo* c = this; c != nullptr; c = c->Parent)
    for (const TPropInfo& p : c->Props)
      if (SameText(p.Name, name)) return &p;
  return nullptr;
}

const TMethodInfo* TClassInfo::FindMethod(const std::string& name) const {
  for (const TClassInfo* c = this; c != nullptr; c = c->Parent)
    for (const TMethodInfo& m : c->Methods)
      if (SameText(m.Name, name)) return &m;
  return nullptr;
}

const TFieldInfo* TClassInfo::FindField(const std::string& name) const {
  for (const TClassInfo* c = this; c != nullptr; c = c->Parent)
    for (const TFieldInfo& f : c->Fields)
      if (SameText(f.Name, name)) return &f;
  return nullptr;
}

// A class inherits from itself here. Records are compared by address, not by name, so every class
// must keep handing out one and the same record.
bool TClassInfo::InheritsFrom(const TClassInfo& other) const {
  for (const TClassInfo* c = this; c != nullptr; c = c->Parent)
    if (c == &other) return true;
  return false;
}

namespace {
std::map<std::string, const TClassInfo*>& Registry() {
  // Built on the first call, so classes can register from static initialisers of other units,
  // whatever order those run in.
  static std::map<std::string, const TClassInfo*> registry;
  return registry;
}
std::string Upper(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}
}  // namespace

// Only the address is stored, so the record must outlive its use through the registry. A second
// class whose name differs at most in case replaces the first.
void RegisterClass(const TClassInfo& info) { Registry()[Upper(info.Name)] = &info; }

const TClassInfo* FindClassInfo(const std::string& name) {
  auto it = Registry().find(Upper(name));
  return it == Registry().end() ? nullptr : it->second;
}

// ---------------------------------------------------------------------------------------------
// TObject, TPersistent

const TClassInfo& TObject::StaticClassInfo() {
  static const TClassInfo info{"TObject"};
  return info;
}

const std::string& TObject::ClassName() const { return ClassType().Name; }

bool TObject::InheritsFrom(const TClassInfo& info) const { return ClassType().InheritsFrom(info); }

const TClassInfo& TPersistent::StaticClassInfo() {
  static const TClassInfo info{"TPersistent", &TObject::StaticClassInfo()};
  return info;
}

// The source is asked to write itself into this object. An override handles the sources it knows
// and calls this for the rest; if the source has no AssignTo of its own either, the base one
// raises EConvertError naming both classes.
void TPersistent::Assign(const TPersistent* source) {
  if (source != nullptr) {
    source->AssignTo(this);
    return;
  }
  throw EConvertError(Format(LoadResString(TResString::SAssignError), std::string("nil"), ClassName()));
}

void TPersistent::AssignTo(TPersistent* dest) const {
  throw EConvertError(Format(LoadResString(TResString::SAssignError), ClassName(), dest->ClassName()));
}

// ---------------------------------------------------------------------------------------------
// TComponent

const TClassInfo& TComponent::StaticClassInfo() {
  static const TClassInfo info = [] {
    TClassInfo i{"TComponent", &TPersistent::StaticClassInfo()};
    i.Props.push_back(props::String<TComponent>("Name", &TComponent::Name, &TComponent::SetName));
    i.Props.push_back(props::Integer<TComponent>("Tag", &TComponent::Tag, &TComponent::SetTag, 0));
    return i;
  }();
  return info;
}

TComponent::TComponent(TComponent* owner) {
  // The owner is notified while only the TComponent part of the new object exists, so an opInsert
  // handler must not use it as its derived class yet.
  if (owner != nullptr) owner->InsertComponent(this);
}

TComponent::~TComponent() {
  FComponentState |= csDestroying;
  // Tell every component that wanted to know, then drop the links both ways.
  while (!FFreeNotifies.empty()) {
    // The list is read afresh on each round, since a notification may change it. The link back is
    // cut before the call, so the other side no longer refers to this object when it is told.
    TComponent* other = FFreeNotifies.back();
    FFreeNotifies.pop_back();
    auto& back = other->FFreeNotifies;
    back.erase(std::remove(back.begin(), back.end(), this), back.end());
    other->Notification(this, TOperation::opRemove);
  }
  // Owned components go while this one is still in its owner's list; only then does the owner, and
  // through it the siblings, hear of the removal.
  DestroyComponents();
  if (FOwner != nullptr) FOwner->RemoveComponent(this);
}

void TComponent::SetName(const std::string& name) { FName = name; }

void TComponent::SetComponentState(TComponentStateFlag flag, bool on) {
  if (on)
    FComponentState |= flag;
  else
    FComponentState &= ~static_cast<TComponentState>(flag);
}

TComponent* TComponent::FindComponent(const std::string& name) const {
  // Unnamed components have an empty name, so an empty search would otherwise find the first of
  // them.
  if (name.empty()) return nullptr;
  for (TComponent* c : FComponents)
    if (SameText(c->FName, name)) return c;
  return nullptr;
}

void TComponent::InsertComponent(TComponent* component) {
  // A component has one owner at a time: the old one is notified and lets go before the new one
  // takes it.
  if (component->FOwner != nullptr) component->FOwner->RemoveComponent(component);
  FComponents.push_back(component);
  component->FOwner = this;
  Notification(component, TOperation::opInsert);
}

void TComponent::RemoveComponent(TComponent* component) {
  // Handlers run while the component is still listed and still has its owner.
  Notification(component, TOperation::opRemove);
  FComponents.erase(std::remove(FComponents.begin(), FComponents.end(), component), FComponents.end());
  component->FOwner = nullptr;
}

void TComponent::DestroyComponents() {
  // Deletes the newest first. The loop ends only because each destructor calls RemoveComponent on
  // this owner.
  while (!FComponents.empty()) {
    TComponent* c = FComponents.back();
    // The component's own destructor removes it from this list.
    delete c;
  }
}

void TComponent::Remove(TComponent* component) {
  FFreeNotifies.erase(std::remove(FFreeNotifies.begin(), FFreeNotifies.end(), component), FFreeNotifies.end());
}

void TComponent::FreeNotification(TComponent* component) {
  // The link is recorded on both sides, so whichever component dies first can tell the other. The
  // searches keep repeated calls from adding duplicates.
  if (component == nullptr || component == this) return;
  if (std::find(FFreeNotifies.begin(), FFreeNotifies.end(), component) == FFreeNotifies.end())
    FFreeNotifies.push_back(component);
  if (std::find(component->FFreeNotifies.begin(), component->FFreeNotifies.end(), this) ==
      component->FFreeNotifies.end())
    component->FFreeNotifies.push_back(this);
}

void TComponent::RemoveFreeNotification(TComponent* component) {
  if (component == nullptr) return;
  Remove(component);
  component->Remove(this);
}

void TComponent::Loaded() { FComponentState &= ~static_cast<TComponentState>(csLoading); }

void TComponent::Notification(TComponent* component, TOperation operation) {
  // Owned components hear about each other's removal, as the owner does.
  if (operation == TOperation::opRemove && component != nullptr) Remove(component);
  // The news goes down the whole owned tree, except when this component is being destroyed and its
  // children are about to go too. The loop runs over a copy because a handler may change
  // FComponents.
  if (operation == TOperation::opRemove && !HasState(csDestroying))
    for (TComponent* c : std::vector<TComponent*>(FComponents))
      if (c != component) c->Notification(component, operation);
}

void TComponent::GetChildren(const std::function<void(TComponent*)>&, TComponent*) {}

// ---------------------------------------------------------------------------------------------
// TStringList

const TClassInfo& TStringList::StaticClassInfo() {
  static const TClassInfo info{"TStringList", &TPersistent::StaticClassInfo()};
  return info;
}

const std::string& TStringList::Strings(int index) const {
  if (index < 0 || index >= Count()) throw EListError(Format(LoadResString(TResString::SListIndexError), index));
  return FItems[static_cast<size_t>(index)];
}

void TStringList::SetStrings(int index, const std::string& s) {
  // Called only for its range check, which raises EListError before anything is changed.
  Strings(index);
  FItems[static_cast<size_t>(index)] = s;
  Changed();
}

int TStringList::Add(const std::string& s) {
  FItems.push_back(s);
  Changed();
  return Count() - 1;
}

void TStringList::Insert(int index, const std::string& s) {
  // An index equal to Count is allowed and appends.
  if (index < 0 || index > Count()) throw EListError(Format(LoadResString(TResString::SListIndexError), index));
  FItems.insert(FItems.begin() + index, s);
  Changed();
}

void TStringList::Delete(int index) {
  Strings(index);
  FItems.erase(FItems.begin() + index);
  Changed();
}

void TStringList::Clear() {
  if (FItems.empty()) return;
  FItems.clear();
  Changed();
}

int TStringList::IndexOf(const std::string& s) const {
  for (size_t i = 0; i < FItems.size(); ++i)
    if (SameText(FItems[i], s)) return static_cast<int>(i);
  return -1;
}

std::string TStringList::Text() const {
  std::string text;
  // The last line gets a line break too, so a trailing empty string survives a round trip through
  // SetText.
  for (const std::string& line : FItems) {
    text += line;
    text += "\r\n";
  }
  return text;
}

void TStringList::SetText(const std::string& text) {
  FItems.clear();
  size_t start = 0;
  while (start < text.size()) {
    // CR, LF and the pair CR LF each end one line. "a\r\n\nb" gives "a", an empty line and "b"; a
    // break at the very end adds no further line.
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    FItems.push_back(text.substr(start, end - start));
    if (end < text.size() && text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ++end;
    start = end + 1;
  }
  Changed();
}

void TStringList::Assign(const TPersistent* source) {
  // A null source also fails this cast and goes on to the base method, which raises the error for
  // nil.
  if (auto* list = dynamic_cast<const TStringList*>(source)) {
    if (list != this) FItems = list->FItems;
    Changed();
    return;
  }
  TPersistent::Assign(source);
}

void TStringList::Changed() { OnChange(this); }

const std::vector<std::string>& WindowStateNames() {
  static const std::vector<std::string> names{"wsNormal", "wsMinimized", "wsMaximized"};
  return names;
}

}  // namespace qmx
