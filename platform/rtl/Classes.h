// The component model: root classes, run-time class information with published properties,
// published methods and fields, components with owners and free notifications, events, and the
// string list.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace qmx {

class TObject;
class TPersistent;
class TComponent;
struct TClassInfo;

// ---------------------------------------------------------------------------------------------
// Events: a handler plus the name of the published method it was bound to (what a form
// definition stores). An unassigned event has no handler.

template <class... Args>
struct TEvent {
  std::function<void(Args...)> Handler;
  std::string MethodName;

  TEvent() = default;
  template <class F, class = std::enable_if_t<std::is_invocable_v<F, Args...>>>
  TEvent(F f, std::string methodName = {}) : Handler(std::move(f)), MethodName(std::move(methodName)) {}

  explicit operator bool() const { return static_cast<bool>(Handler); }
  void operator()(Args... args) const {
    if (Handler) Handler(std::forward<Args>(args)...);
  }
};

using TNotifyEvent = TEvent<TObject*>;

// ---------------------------------------------------------------------------------------------
// Run-time type information of published properties.

enum class TTypeKind {
  tkInteger,      // ordinal number
  tkEnumeration,  // one of EnumNames (Boolean: False, True)
  tkSet,          // bit n set for member EnumNames[n]; written as [a, b]
  tkString,
  tkClass,        // a persistent object the owner keeps (Font, string list) or a component reference
  tkMethod,       // an event bound to a published method of the root component
};

struct TPropInfo {
  std::string Name;
  TTypeKind Kind = TTypeKind::tkInteger;
  std::vector<std::string> EnumNames;  // tkEnumeration and tkSet
  // tkClass: true when the property refers to another component (stored by its name) rather
  // than to a persistent object that the instance owns (stored as nested properties).
  bool IsComponentRef = false;
  // Ordinal properties (tkInteger, tkEnumeration, tkSet): the declared stream default. A
  // property without one is always stored.
  std::optional<int64_t> Default;
  bool HasDefault() const { return Default.has_value(); }

  std::function<int64_t(TPersistent&)> GetOrd;
  std::function<void(TPersistent&, int64_t)> SetOrd;
  std::function<std::string(TPersistent&)> GetStr;
  std::function<void(TPersistent&, const std::string&)> SetStr;
  std::function<TPersistent*(TPersistent&)> GetObj;
  std::function<void(TPersistent&, TPersistent*)> SetObj;
  // tkMethod: the bound method's name, and binding to a handler made by a published method.
  std::function<std::string(TPersistent&)> GetMethodName;
  std::function<void(TPersistent&, const std::any& handler, const std::string& name)> SetMethod;
  // Optional storage predicate: when set and false, the property is not written at all
  // (for example a font taken from the parent).
  std::function<bool(TPersistent&)> Stored;
};

// A published method: creates a handler bound to an instance, wrapped in std::any as the
// std::function type of its event (for example std::function<void(TObject*)>).
struct TMethodInfo {
  std::string Name;
  std::function<std::any(TObject&)> Bind;
};

// A published field of a root component: receives the component of that name when a form
// definition creates it.
struct TFieldInfo {
  std::string Name;
  std::function<void(TObject& root, TComponent* component)> Set;
};

struct TClassInfo {
  TClassInfo(std::string name, const TClassInfo* parent = nullptr) : Name(std::move(name)), Parent(parent) {}

  std::string Name;
  const TClassInfo* Parent = nullptr;
  // Creates an instance with the given owner; empty for classes that cannot be created by name.
  std::function<TComponent*(TComponent* owner)> Create;
  std::vector<TPropInfo> Props;  // published properties declared by this class, in order
  std::vector<TMethodInfo> Methods;
  std::vector<TFieldInfo> Fields;

  // Published properties in order: the ancestors' first; a property that a class declares again
  // replaces its ancestor's entry in place.
  std::vector<const TPropInfo*> AllProps() const;
  const TPropInfo* FindProp(const std::string& name) const;  // case-insensitive
  const TMethodInfo* FindMethod(const std::string& name) const;
  const TFieldInfo* FindField(const std::string& name) const;
  bool InheritsFrom(const TClassInfo& other) const;
};

// Registration of component classes by name, for reading form definitions.
void RegisterClass(const TClassInfo& info);
const TClassInfo* FindClassInfo(const std::string& name);

// Declares the class information members; define StaticClassInfo in the .cpp.
#define QMX_DECLARE_CLASS()                                           \
public:                                                               \
  static const ::qmx::TClassInfo& StaticClassInfo();                  \
  const ::qmx::TClassInfo& ClassType() const override { return StaticClassInfo(); }

// ---------------------------------------------------------------------------------------------
// Property declaration helpers. Getters and setters are any callables taking the instance
// (member function pointers included).

namespace props {

template <class C, class G, class S>
TPropInfo Ordinal(std::string name, TTypeKind kind, G get, S set, std::optional<int64_t> def,
                  std::vector<std::string> names = {}) {
  TPropInfo p;
  p.Name = std::move(name);
  p.Kind = kind;
  p.EnumNames = std::move(names);
  p.Default = def;
  p.GetOrd = [get](TPersistent& o) { return static_cast<int64_t>(std::invoke(get, static_cast<C&>(o))); };
  p.SetOrd = [set](TPersistent& o, int64_t v) {
    using Arg = std::remove_cvref_t<decltype(std::invoke(get, std::declval<C&>()))>;
    std::invoke(set, static_cast<C&>(o), static_cast<Arg>(v));
  };
  return p;
}

template <class C, class G, class S>
TPropInfo Integer(std::string name, G get, S set, std::optional<int64_t> def) {
  return Ordinal<C>(std::move(name), TTypeKind::tkInteger, get, set, def);
}

template <class C, class G, class S>
TPropInfo Boolean(std::string name, G get, S set, std::optional<bool> def) {
  std::optional<int64_t> d;
  if (def) d = *def ? 1 : 0;
  return Ordinal<C>(std::move(name), TTypeKind::tkEnumeration, get, set, d, {"False", "True"});
}

template <class C, class G, class S>
TPropInfo Enum(std::string name, std::vector<std::string> names, G get, S set, std::optional<int64_t> def) {
  return Ordinal<C>(std::move(name), TTypeKind::tkEnumeration, get, set, def, std::move(names));
}

// A set property: get and set work on the bit mask (bit n for member n).
template <class C, class G, class S>
TPropInfo Set(std::string name, std::vector<std::string> names, G get, S set, std::optional<int64_t> def) {
  return Ordinal<C>(std::move(name), TTypeKind::tkSet, get, set, def, std::move(names));
}

template <class C, class G, class S>
TPropInfo String(std::string name, G get, S set) {
  TPropInfo p;
  p.Name = std::move(name);
  p.Kind = TTypeKind::tkString;
  p.GetStr = [get](TPersistent& o) { return std::string(std::invoke(get, static_cast<C&>(o))); };
  p.SetStr = [set](TPersistent& o, const std::string& v) { std::invoke(set, static_cast<C&>(o), v); };
  return p;
}

// A persistent object the instance owns (a font, a string list): stored as nested properties;
// the setter receives an object to copy from.
template <class C, class G, class S>
TPropInfo Object(std::string name, G get, S set) {
  TPropInfo p;
  p.Name = std::move(name);
  p.Kind = TTypeKind::tkClass;
  p.GetObj = [get](TPersistent& o) -> TPersistent* { return std::invoke(get, static_cast<C&>(o)); };
  p.SetObj = [set](TPersistent& o, TPersistent* v) { std::invoke(set, static_cast<C&>(o), v); };
  return p;
}

// A reference to another component, stored by its name.
template <class C, class Ref, class G, class S>
TPropInfo Reference(std::string name, G get, S set) {
  TPropInfo p;
  p.Name = std::move(name);
  p.Kind = TTypeKind::tkClass;
  p.IsComponentRef = true;
  p.GetObj = [get](TPersistent& o) -> TPersistent* { return std::invoke(get, static_cast<C&>(o)); };
  p.SetObj = [set](TPersistent& o, TPersistent* v) {
    std::invoke(set, static_cast<C&>(o), dynamic_cast<Ref*>(v));
  };
  return p;
}

// An event property whose field is a TEvent<Args...> member.
template <class C, class... Args>
TPropInfo Event(std::string name, TEvent<Args...> C::*field) {
  TPropInfo p;
  p.Name = std::move(name);
  p.Kind = TTypeKind::tkMethod;
  p.GetMethodName = [field](TPersistent& o) { return (static_cast<C&>(o).*field).MethodName; };
  p.SetMethod = [field](TPersistent& o, const std::any& handler, const std::string& methodName) {
    auto& ev = static_cast<C&>(o).*field;
    ev.Handler = std::any_cast<std::function<void(Args...)>>(handler);
    ev.MethodName = methodName;
  };
  return p;
}

// A published method of class C handling an event with the given arguments.
template <class C, class... Args>
TMethodInfo Method(std::string name, void (C::*method)(Args...)) {
  return {std::move(name), [method](TObject& o) -> std::any {
            C* self = &static_cast<C&>(o);
            return std::function<void(Args...)>([self, method](Args... a) { (self->*method)(a...); });
          }};
}

// A published field of class C (a pointer to a component of class T).
template <class C, class T>
TFieldInfo Field(std::string name, T* C::*field) {
  return {std::move(name), [field](TObject& root, TComponent* c) {
            static_cast<C&>(root).*field = dynamic_cast<T*>(c);
          }};
}

}  // namespace props

// ---------------------------------------------------------------------------------------------
// Root classes

class TObject {
public:
  TObject() = default;
  TObject(const TObject&) = delete;
  TObject& operator=(const TObject&) = delete;
  virtual ~TObject() = default;

  static const TClassInfo& StaticClassInfo();
  virtual const TClassInfo& ClassType() const { return StaticClassInfo(); }
  const std::string& ClassName() const;
  bool InheritsFrom(const TClassInfo& info) const;
};

class TPersistent : public TObject {
  QMX_DECLARE_CLASS()
public:
  // Copies source into this object; raises EConvertError ("Cannot assign a %s to a %s") when
  // neither side knows how.
  virtual void Assign(const TPersistent* source);

protected:
  virtual void AssignTo(TPersistent* dest) const;
};

// ---------------------------------------------------------------------------------------------
// Components

enum TComponentStateFlag : uint32_t {
  csLoading = 1u << 0,
  csReading = 1u << 1,
  csWriting = 1u << 2,
  csDestroying = 1u << 3,
  csDesigning = 1u << 4,
};
using TComponentState = uint32_t;

enum class TOperation { opInsert, opRemove };

class TComponent : public TPersistent {
  QMX_DECLARE_CLASS()
public:
  explicit TComponent(TComponent* owner);
  // Tells every component that asked for a free notification, frees the owned components
  // (last first) and leaves the owner. Derived classes have been destroyed already, so
  // notifications reach components that are still whole.
  ~TComponent() override;

  TComponent* Owner() const { return FOwner; }
  int ComponentCount() const { return static_cast<int>(FComponents.size()); }
  TComponent* Components(int index) const { return FComponents.at(static_cast<size_t>(index)); }
  TComponent* FindComponent(const std::string& name) const;  // case-insensitive

  const std::string& Name() const { return FName; }
  virtual void SetName(const std::string& name);
  intptr_t Tag() const { return FTag; }
  void SetTag(intptr_t tag) { FTag = tag; }

  TComponentState ComponentState() const { return FComponentState; }
  bool HasState(TComponentStateFlag flag) const { return (FComponentState & flag) != 0; }
  void SetComponentState(TComponentStateFlag flag, bool on);

  void InsertComponent(TComponent* component);
  void RemoveComponent(TComponent* component);
  void DestroyComponents();

  // Asks component to be told (Notification with opRemove) when this one is freed, and tells
  // this one when component is freed. One entry per pair, however often it is asked.
  void FreeNotification(TComponent* component);
  void RemoveFreeNotification(TComponent* component);

  // Called after a form definition has been read into this component.
  virtual void Loaded();
  // Called for insertion into and removal from the owner, and for free notifications.
  virtual void Notification(TComponent* component, TOperation operation);

  // Form definitions nest components under their parent (a control under its parent control).
  virtual bool HasParent() const { return false; }
  virtual TComponent* GetParentComponent() const { return nullptr; }
  virtual void SetParentComponent(TComponent*) {}
  // The components that a form definition stores inside this one, in order.
  virtual void GetChildren(const std::function<void(TComponent*)>& proc, TComponent* root);

private:
  void Remove(TComponent* component);

  TComponent* FOwner = nullptr;
  std::vector<TComponent*> FComponents;
  std::vector<TComponent*> FFreeNotifies;
  std::string FName;
  intptr_t FTag = 0;
  TComponentState FComponentState = 0;
};

// Deletes a component (or any object) and clears the pointer; safe with null.
template <class T>
void FreeAndNil(T*& object) {
  T* o = object;
  object = nullptr;
  delete o;
}

// ---------------------------------------------------------------------------------------------
// String list

class TStringList : public TPersistent {
  QMX_DECLARE_CLASS()
public:
  TStringList() = default;

  int Count() const { return static_cast<int>(FItems.size()); }
  const std::string& Strings(int index) const;
  const std::string& operator[](int index) const { return Strings(index); }
  void SetStrings(int index, const std::string& s);
  int Add(const std::string& s);
  void Insert(int index, const std::string& s);
  void Delete(int index);
  void Clear();
  int IndexOf(const std::string& s) const;  // case-insensitive; -1 when absent
  // The lines joined with CR LF after each; setting splits at CR LF, LF or CR.
  std::string Text() const;
  void SetText(const std::string& text);
  const std::vector<std::string>& Items() const { return FItems; }

  void Assign(const TPersistent* source) override;

  TNotifyEvent OnChange;

private:
  void Changed();
  std::vector<std::string> FItems;
};

// ---------------------------------------------------------------------------------------------
// Window state of a form or of a started program; shared by the forms layer and the launcher.

enum TWindowState { wsNormal, wsMinimized, wsMaximized };

// The identifiers a form definition uses for TWindowState, in order.
const std::vector<std::string>& WindowStateNames();

bool SameText(const std::string& a, const std::string& b);

}  // namespace qmx
