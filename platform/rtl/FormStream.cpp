/*
 * Turns form definition text into live components and back, working through the published property
 * information of their classes. For reading, TParser pulls tokens from TLexer one at a time and
 * builds a tree of object and property nodes; TReader then walks that tree, creates the nested
 * components and sets their properties. References to other components wait in a list until the
 * whole tree has been applied, and Loaded is called last. A failure while the tree is applied
 * frees the components created up to then. TWriter goes the other way, walking the components
 * recursively and leaving out ordinals that equal their declared default.
 */
#include "FormStream.h"

#include <algorithm>
#include <any>
#include <cctype>
#include <limits>
#include <memory>
#include <typeinfo>
#include <vector>

#include "ResStrings.h"

namespace qmx {

namespace {

// ---------------------------------------------------------------------------------------------
// The text is first parsed whole into a tree, so that a syntax error creates nothing at all.

struct TValue {
  // Kind tells which of the fields below holds the value. It reflects only how the value was
  // written; whether it suits the property is decided later, in TReader::SetProperty.
  enum Kind { vInteger, vString, vIdent, vSet, vList } Kind = vInteger;
  int64_t Integer = 0;
  // An identifier may stand for an enumeration member, nil, a component or a method. Only the kind
  // of the property it is assigned to settles which.
  std::string Text;                // vString, vIdent
  std::vector<std::string> Items;  // vSet (identifiers), vList (strings)
};

// One "Path = Value" line. Path holds at least one part, because ParseProperty starts with a
// required identifier; SetProperty relies on this when it takes the last part.
struct TPropNode {
  std::vector<std::string> Path;  // Font.Style -> {"Font", "Style"}
  std::string PathText;
  TValue Value;
  int Line = 0;
};

// One object block. Name stays empty when the block gives only a class. Properties and nested
// objects may be mixed in the text but are kept apart here, so an object's own properties are
// applied before its children are created.
struct TObjectNode {
  std::string Name;
  std::string ClassName;
  int Line = 0;
  std::vector<TPropNode> Props;
  std::vector<TObjectNode> Children;
};

[[noreturn]] void Fail(int line, const std::string& text) {
  throw EReadError(Format(LoadResString(TResString::SFormLine), line, text));
}

// Names the property rather than the offending value, so it serves both the parser (wrong token)
// and the reader (value of the wrong kind).
[[noreturn]] void FailValue(int line, const std::string& prop) {
  Fail(line, Format(LoadResString(TResString::SInvalidPropValue), prop));
}

// Invalid marks a malformed number or string. The lexer never throws: the parser finds that the
// token fits nowhere and fails with its own message and the token's line.
enum class TTok { Ident, Integer, String, Symbol, Invalid, End };

struct TToken {
  TTok Kind = TTok::End;
  std::string Text;  // identifier, decoded string, symbol character
  int64_t Integer = 0;
  int Line = 1;
};

// The casts matter: passing a negative char, such as a UTF-8 byte where char is signed, to the
// cctype functions is undefined.
bool IsIdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Splits the text into tokens on demand. It keeps a reference to the text, not a copy, so the
// string must outlive the lexer and the parser that holds it.
class TLexer {
 public:
  explicit TLexer(const std::string& text) : FText(text) {}

  // Returns the next token, or an End token once the text is used up, however often it is called
  // after that. A character that starts nothing known becomes a one-character Symbol, which the
  // parser accepts or refuses.
  TToken Next() {
    SkipBlanks();
    TToken t;
    t.Line = FLine;
    if (FPos >= FText.size()) return t;
    const char c = FText[FPos];
    if (IsIdentStart(c)) {
      const size_t start = FPos;
      while (FPos < FText.size() && IsIdentChar(FText[FPos])) ++FPos;
      t.Kind = TTok::Ident;
      t.Text = FText.substr(start, FPos - start);
    } else if (std::isdigit(static_cast<unsigned char>(c)) || c == '$') {
      ReadNumber(t);
    } else if (c == '\'' || c == '#') {
      ReadString(t);
    } else {
      ++FPos;
      t.Kind = TTok::Symbol;
      t.Text = std::string(1, c);
    }
    return t;
  }

 private:
  // Skips blanks, control characters and // comments. The newline that ends a comment is left for
  // the next turn of the loop, so that it is counted in FLine like the others.
  void SkipBlanks() {
    while (FPos < FText.size()) {
      const char c = FText[FPos];
      if (c == '\n') {
        ++FLine;
        ++FPos;
      } else if (static_cast<unsigned char>(c) <= 32) {
        ++FPos;
      } else if (c == '/' && FPos + 1 < FText.size() && FText[FPos + 1] == '/') {
        while (FPos < FText.size() && FText[FPos] != '\n') ++FPos;
      } else {
        break;
      }
    }
  }

  // Decimal digits, or $ and hexadecimal digits. Anything glued to them (a fraction, letters)
  // makes the token invalid.
  void ReadNumber(TToken& t) {
    const bool hex = FText[FPos] == '$';
    if (hex) ++FPos;
    const int base = hex ? 16 : 10;
    uint64_t value = 0;
    size_t digits = 0;
    bool overflow = false;
    while (FPos < FText.size() && std::isxdigit(static_cast<unsigned char>(FText[FPos]))) {
      const char d = FText[FPos];
      if (!hex && !std::isdigit(static_cast<unsigned char>(d))) break;
      const unsigned v = std::isdigit(static_cast<unsigned char>(d))
                             ? static_cast<unsigned>(d - '0')
                             : static_cast<unsigned>(std::tolower(static_cast<unsigned char>(d)) - 'a' + 10);
      // Checked before multiplying: value * base + v fits in 64 bits only if value <= (max - v) /
      // base. For $FFFFFFFFFFFFFFFF the last digit finds value at 2^60 - 1 and a bound of (2^64 -
      // 16) / 16 = 2^60 - 1, so it fits; one more F does not. After an overflow the loop still
      // runs on, to consume the remaining digits.
      if (value > (std::numeric_limits<uint64_t>::max() - v) / static_cast<unsigned>(base)) overflow = true;
      value = value * static_cast<unsigned>(base) + v;
      ++digits;
      ++FPos;
    }
    // A decimal number stops at the first character that is not a digit, so 12ab leaves "ab" and
    // 1.5 leaves ".5" behind.
    const bool glued = FPos < FText.size() && (IsIdentChar(FText[FPos]) || FText[FPos] == '.');
    // Hexadecimal values may use all 64 bits (they are bit patterns); decimal ones are signed.
    const uint64_t limit =
        hex ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    // Also refuses a lone $ (no digits). The glued rest is swallowed, so that 1.5 gives one
    // Invalid token and not a number followed by stray symbols.
    if (digits == 0 || glued || overflow || value > limit) {
      while (FPos < FText.size() && (IsIdentChar(FText[FPos]) || FText[FPos] == '.')) ++FPos;
      t.Kind = TTok::Invalid;
      return;
    }
    t.Kind = TTok::Integer;
    t.Integer = static_cast<int64_t>(value);
  }

  // Quoted runs ('' stands for one quote) and #nn character codes, written next to each other.
  void ReadString(TToken& t) {
    t.Kind = TTok::String;
    while (FPos < FText.size()) {
      const char c = FText[FPos];
      if (c == '\'') {
        ++FPos;
        for (;;) {
          if (FPos >= FText.size() || FText[FPos] == '\n' || FText[FPos] == '\r') {
            t.Kind = TTok::Invalid;  // unterminated
            return;
          }
          if (FText[FPos] == '\'') {
            // Two quotes in a row inside a run are one literal quote; a single one closes the run.
            // An opening quote followed by just one more therefore gives an empty string.
            if (FPos + 1 < FText.size() && FText[FPos + 1] == '\'') {
              t.Text += '\'';
              FPos += 2;
              continue;
            }
            ++FPos;
            break;
          }
          t.Text += FText[FPos++];
        }
      } else if (c == '#') {
        // The code is read into a token of its own, so the number rules apply to it (#13 and #$0D
        // are the same) and t keeps the text gathered so far.
        ++FPos;
        TToken code;
        if (FPos < FText.size() && (std::isdigit(static_cast<unsigned char>(FText[FPos])) || FText[FPos] == '$'))
          ReadNumber(code);
        else
          code.Kind = TTok::Invalid;
        if (code.Kind != TTok::Integer || code.Integer > 255) {
          t.Kind = TTok::Invalid;
          return;
        }
        t.Text += static_cast<char>(static_cast<unsigned char>(code.Integer));
      } else {
        break;
      }
    }
  }

  const std::string& FText;
  size_t FPos = 0;
  int FLine = 1;
};

// A recursive descent parser with one token of lookahead: FTok is the token not yet consumed, and
// each parsing method leaves it on the first token after what it has read.
class TParser {
 public:
  explicit TParser(const std::string& text) : FLexer(text) { Advance(); }

  // Anything after the root's "end" is an error, so a text holds exactly one root object.
  TObjectNode ParseRoot() {
    TObjectNode root = ParseObject();
    if (FTok.Kind != TTok::End) Expected("End of text");
    return root;
  }

 private:
  void Advance() { FTok = FLexer.Next(); }
  bool IsKeyword(const char* word) const { return FTok.Kind == TTok::Ident && SameText(FTok.Text, word); }
  bool IsSymbol(char c) const { return FTok.Kind == TTok::Symbol && FTok.Text[0] == c; }
  [[noreturn]] void Expected(const std::string& what) const {
    Fail(FTok.Line, Format(LoadResString(TResString::SFormSyntax), what));
  }
  std::string Ident() {
    if (FTok.Kind != TTok::Ident) Expected("Identifier");
    std::string s = FTok.Text;
    Advance();
    return s;
  }

  // Parses "object Name: Class ... end" or "object Class ... end". The first identifier is the
  // class unless a colon follows, which is known only after reading on. Because "object" and "end"
  // are tested first, neither word can begin a property line.
  TObjectNode ParseObject() {
    TObjectNode node;
    node.Line = FTok.Line;
    if (!IsKeyword("object")) Expected("'object'");
    Advance();
    std::string first = Ident();
    if (IsSymbol(':')) {
      Advance();
      node.Name = first;
      node.ClassName = Ident();
    } else {
      node.ClassName = first;
    }
    while (!IsKeyword("end")) {
      // Without this check a text that stops too early would be reported as a missing identifier
      // instead of a missing 'end'.
      if (FTok.Kind == TTok::End) Expected("'end'");
      if (IsKeyword("object"))
        node.Children.push_back(ParseObject());
      else
        node.Props.push_back(ParseProperty());
    }
    Advance();
    return node;
  }

  TPropNode ParseProperty() {
    TPropNode p;
    p.Line = FTok.Line;
    p.Path.push_back(Ident());
    while (IsSymbol('.')) {
      Advance();
      p.Path.push_back(Ident());
    }
    for (const std::string& part : p.Path) p.PathText += (p.PathText.empty() ? "" : ".") + part;
    if (!IsSymbol('=')) Expected("'='");
    Advance();
    p.Value = ParseValue(p);
    return p;
  }

  // Reads one string, joining pieces linked by +. In a list ('a' + 'b' 'c') therefore has two
  // items, ab and c.
  std::string StringValue(const TPropNode& p) {
    if (FTok.Kind != TTok::String) FailValue(FTok.Line, p.PathText);
    std::string s = FTok.Text;
    Advance();
    // 'first part' + 'continued on the next line'
    while (IsSymbol('+')) {
      Advance();
      if (FTok.Kind != TTok::String) FailValue(FTok.Line, p.PathText);
      s += FTok.Text;
      Advance();
    }
    return s;
  }

  // The token's form alone selects the branch; p serves only to name the property in errors.
  // Symbols that open no value, Invalid tokens and the end of the text land in the last branch.
  TValue ParseValue(const TPropNode& p) {
    TValue v;
    if (FTok.Kind == TTok::Integer) {
      v.Kind = TValue::vInteger;
      v.Integer = FTok.Integer;
      Advance();
    } else if (IsSymbol('-')) {
      // The sign is a token of its own. The negation below is done on unsigned numbers because
      // negating the lowest int64_t is undefined: -$8000000000000000 gives that same lowest value.
      Advance();
      if (FTok.Kind != TTok::Integer) FailValue(FTok.Line, p.PathText);
      v.Kind = TValue::vInteger;
      // A hexadecimal bit pattern wraps, as its two's complement.
      v.Integer = static_cast<int64_t>(uint64_t{0} - static_cast<uint64_t>(FTok.Integer));
      Advance();
    } else if (FTok.Kind == TTok::String) {
      v.Kind = TValue::vString;
      v.Text = StringValue(p);
    } else if (FTok.Kind == TTok::Ident) {
      v.Kind = TValue::vIdent;
      v.Text = Ident();
      while (IsSymbol('.')) {  // Owner.Component
        Advance();
        v.Text += '.';
        v.Text += Ident();
      }
    } else if (IsSymbol('[')) {
      v.Kind = TValue::vSet;
      Advance();
      // An empty [] is accepted. After a comma another identifier must follow, so [a,] fails, and
      // so does [a b] with no comma.
      while (!IsSymbol(']')) {
        if (FTok.Kind != TTok::Ident) FailValue(FTok.Line, p.PathText);
        v.Items.push_back(Ident());
        if (IsSymbol(',')) {
          Advance();
          if (FTok.Kind != TTok::Ident) FailValue(FTok.Line, p.PathText);
        } else if (!IsSymbol(']')) {
          FailValue(FTok.Line, p.PathText);
        }
      }
      Advance();
    } else if (IsSymbol('(')) {
      v.Kind = TValue::vList;
      Advance();
      while (!IsSymbol(')')) v.Items.push_back(StringValue(p));
      Advance();
    } else {
      FailValue(FTok.Line, p.PathText);
    }
    return v;
  }

  TLexer FLexer;
  TToken FTok;
};

// ---------------------------------------------------------------------------------------------
// Applying the tree to components

int64_t EnumIndex(const TPropInfo& info, const std::string& name) {
  for (size_t i = 0; i < info.EnumNames.size(); ++i)
    if (SameText(info.EnumNames[i], name)) return static_cast<int64_t>(i);
  return -1;
}

// The registered component class that an object block names; an unknown class, or one that
// cannot be created by name, fails with the block's line.
const TClassInfo& ComponentClassOf(const TObjectNode& node) {
  const TClassInfo* info = FindClassInfo(node.ClassName);
  if (info == nullptr)
    throw EClassNotFound(Format(LoadResString(TResString::SFormLine), node.Line,
                                Format(LoadResString(TResString::SClassNotFound), node.ClassName)));
  if (!info->InheritsFrom(TComponent::StaticClassInfo()) || !info->Create)
    Fail(node.Line, Format(LoadResString(TResString::SNotAComponent), node.ClassName));
  return *info;
}

// Applies one parsed tree to one root. The lists below collect the state of a single Read and
// FLoaded and FFixups are not cleared afterwards, so each read uses a new TReader.
class TReader {
 public:
  explicit TReader(TComponent* root) : FRoot(root) {}

  void Read(const TObjectNode& node) {
    // Checked before the try block: at this point nothing has been changed, so there is nothing to
    // undo.
    if (!SameText(node.ClassName, FRoot->ClassName()))
      Fail(node.Line, Format(LoadResString(TResString::SRootClassMismatch), node.ClassName, FRoot->ClassName()));
    try {
      Begin(FRoot);
      if (!node.Name.empty()) FRoot->SetName(node.Name);
      ReadBody(node, FRoot);
      ResolveFixups();
    } catch (...) {
      Undo();
      throw;
    }
    // csReading is cleared on every component before the first Loaded call, so a Loaded method
    // that looks at its neighbours finds none of them still reading. FLoaded is in creation order:
    // the root first, and a parent before its children.
    for (TComponent* c : FLoaded) c->SetComponentState(csReading, false);
    for (TComponent* c : FLoaded) c->Loaded();
  }

 private:
  // A reference to be set later. Instance may be a nested persistent object rather than a
  // component; PropName and Line are kept for the error text, as the node is no longer at hand.
  struct TFixup {
    TPersistent* Instance;
    const TPropInfo* Prop;
    std::string Target;
    std::string PropName;
    int Line;
  };

  void Begin(TComponent* c) {
    c->SetComponentState(csLoading, true);
    c->SetComponentState(csReading, true);
    FLoaded.push_back(c);
  }

  // An EFilerError goes on as it is, while other Exceptions raised by a property writer gain the
  // line and property path. Children are created outside the try block, so their errors are not
  // labelled with a property of this object.
  void ReadBody(const TObjectNode& node, TComponent* instance) {
    for (const TPropNode& p : node.Props) {
      try {
        SetProperty(*instance, p);
      } catch (const EFilerError&) {
        throw;
      } catch (const Exception& e) {
        // A property writer refused the value.
        Fail(p.Line, p.PathText + ": " + e.Message());
      }
    }
    for (const TObjectNode& child : node.Children) CreateChild(child, instance);
  }

  void CreateChild(const TObjectNode& node, TComponent* parent) {
    const TClassInfo* info = &ComponentClassOf(node);
    // Names must be unique in the whole definition, not just under one parent, since references
    // and published fields find components by name alone.
    if (!node.Name.empty() && (FRoot->FindComponent(node.Name) != nullptr || SameText(node.Name, FRoot->Name())))
      Fail(node.Line, Format(LoadResString(TResString::SDuplicateName), node.Name));

    // The root owns every component, at whatever depth it is nested; the nesting goes only into
    // SetParentComponent. The component is recorded in FCreated at once, so that a failure in any
    // later step frees it. Name, field and parent are set before the body, so property writers
    // already run with them in place.
    TComponent* c = info->Create(FRoot);
    FCreated.push_back(c);
    Begin(c);
    c->SetName(node.Name);
    if (const TFieldInfo* field = FRoot->ClassType().FindField(node.Name)) field->Set(*FRoot, c);
    c->SetParentComponent(parent);
    ReadBody(node, c);
  }

  // Follows the path to the object that declares the last part. For Font.Style the loop fetches
  // the object behind Font, and Style is then looked up in that object's class.
  void SetProperty(TComponent& component, const TPropNode& p) {
    TPersistent* target = &component;
    for (size_t i = 0; i + 1 < p.Path.size(); ++i) {
      const TPropInfo* info = target->ClassType().FindProp(p.Path[i]);
      TPersistent* sub = nullptr;
      // Only objects the instance owns can be stepped into. A component reference is refused here,
      // so a definition cannot set properties of another component through it.
      if (info != nullptr && info->Kind == TTypeKind::tkClass && !info->IsComponentRef) sub = info->GetObj(*target);
      if (sub == nullptr) Fail(p.Line, Format(LoadResString(TResString::SPropertyNotFound), p.PathText));
      target = sub;
    }
    const std::string& last = p.Path.back();
    // "Strings" is handled before the property lookup, so Lines.Strings = (...) works without the
    // list class publishing such a property. The tkClass case below accepts the short form Lines =
    // (...) as well.
    if (auto* list = dynamic_cast<TStringList*>(target); list != nullptr && SameText(last, "Strings")) {
      AssignList(*list, p);
      return;
    }
    const TPropInfo* info = target->ClassType().FindProp(last);
    if (info == nullptr) Fail(p.Line, Format(LoadResString(TResString::SPropertyNotFound), p.PathText));
    const TValue& v = p.Value;
    switch (info->Kind) {
      case TTypeKind::tkInteger:
        if (v.Kind != TValue::vInteger) FailValue(p.Line, p.PathText);
        info->SetOrd(*target, v.Integer);
        break;
      case TTypeKind::tkEnumeration: {
        const int64_t index = v.Kind == TValue::vIdent ? EnumIndex(*info, v.Text) : -1;
        if (index < 0) FailValue(p.Line, p.PathText);
        info->SetOrd(*target, index);
        break;
      }
      case TTypeKind::tkSet: {
        if (v.Kind != TValue::vSet) FailValue(p.Line, p.PathText);
        int64_t mask = 0;
        for (const std::string& item : v.Items) {
          const int64_t index = EnumIndex(*info, item);
          // The limit of 63 keeps the sign bit of the mask clear. With the names a, b, c the set
          // [a, c] gives 1 + 4 = 5; naming a member twice changes nothing.
          if (index < 0 || index >= 63) FailValue(p.Line, p.PathText);
          mask |= int64_t{1} << index;
        }
        info->SetOrd(*target, mask);
        break;
      }
      case TTypeKind::tkString:
        if (v.Kind != TValue::vString) FailValue(p.Line, p.PathText);
        info->SetStr(*target, v.Text);
        break;
      case TTypeKind::tkClass:
        if (info->IsComponentRef) {
          if (v.Kind != TValue::vIdent) FailValue(p.Line, p.PathText);
          if (SameText(v.Text, "nil"))
            info->SetObj(*target, nullptr);
          else
            FFixups.push_back({target, info, v.Text, p.PathText, p.Line});
        } else {
          auto* list = dynamic_cast<TStringList*>(info->GetObj(*target));
          if (v.Kind != TValue::vList || list == nullptr) FailValue(p.Line, p.PathText);
          AssignList(*list, p);
        }
        break;
      case TTypeKind::tkMethod: {
        if (v.Kind != TValue::vIdent) FailValue(p.Line, p.PathText);
        const TMethodInfo* method = FRoot->ClassType().FindMethod(v.Text);
        if (method == nullptr) Fail(p.Line, Format(LoadResString(TResString::SMethodNotFound), v.Text, p.PathText));
        try {
          // Handlers are bound to the root, whichever component has the event. The name stored is
          // the class's own spelling, not the one in the text, so writing the form gives the
          // declared spelling.
          info->SetMethod(*target, method->Bind(*FRoot), method->Name);
        } catch (const std::bad_any_cast&) {
          // The method's parameters do not fit the event.
          FailValue(p.Line, p.PathText);
        }
        break;
      }
    }
  }

  void AssignList(TStringList& list, const TPropNode& p) {
    if (p.Value.Kind != TValue::vList) FailValue(p.Line, p.PathText);
    // The lines are gathered in a temporary list and handed over by one Assign, which replaces the
    // old content instead of adding to it.
    TStringList lines;
    for (const std::string& s : p.Value.Items) lines.Add(s);
    list.Assign(&lines);
  }

  // References resolve once every component of the definition exists: to the root by its
  // name, or to a component the root owns ("Name" or "Root.Name").
  void ResolveFixups() {
    for (const TFixup& f : FFixups) {
      std::string name = f.Target;
      // With a root named Form1, "Form1.Edit1" is looked up as Edit1. Any prefix other than the
      // root's name fails, as only the root and the components it owns are searched.
      if (const size_t dot = name.find('.'); dot != std::string::npos) {
        if (!SameText(name.substr(0, dot), FRoot->Name()))
          Fail(f.Line, Format(LoadResString(TResString::SComponentNotFound), f.Target, f.PropName));
        name = name.substr(dot + 1);
      }
      TComponent* c = SameText(name, FRoot->Name()) ? FRoot : FRoot->FindComponent(name);
      if (c == nullptr) Fail(f.Line, Format(LoadResString(TResString::SComponentNotFound), f.Target, f.PropName));
      f.Prop->SetObj(*f.Instance, c);
      // A reference of the wrong class is dropped by the property's writer.
      if (f.Prop->GetObj && f.Prop->GetObj(*f.Instance) != c) FailValue(f.Line, f.PropName);
    }
  }

  // Frees what the failed read created, newest first (nested objects before their parents),
  // and leaves no field of the root pointing at them.
  void Undo() {
    while (!FCreated.empty()) {
      TComponent* c = FCreated.back();
      FCreated.pop_back();
      // The field is found through the component's name, so it must be cleared while the component
      // still exists.
      if (const TFieldInfo* field = FRoot->ClassType().FindField(c->Name())) field->Set(*FRoot, nullptr);
      delete c;
    }
    // The root belongs to the caller and is not freed here, so the states that Begin set on it
    // have to be taken back.
    FRoot->SetComponentState(csReading, false);
    FRoot->SetComponentState(csLoading, false);
  }

  TComponent* FRoot;
  std::vector<TComponent*> FCreated;
  std::vector<TComponent*> FLoaded;
  std::vector<TFixup> FFixups;
};

// ---------------------------------------------------------------------------------------------
// Writing

std::string QuoteString(const std::string& s) {
  // An empty text still needs a token, or an empty line in a string list would vanish.
  if (s.empty()) return "''";
  std::string out;
  bool quoted = false;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 32) {
      if (quoted) out += '\'';
      quoted = false;
      out += '#' + std::to_string(u);
    } else {
      if (!quoted) out += '\'';
      quoted = true;
      if (c == '\'') out += '\'';
      out += c;
    }
  }
  if (quoted) out += '\'';
  return out;
}

std::string OrdinalText(const TPropInfo& p, int64_t v) {
  if (p.Kind == TTypeKind::tkEnumeration) {
    if (v >= 0 && v < static_cast<int64_t>(p.EnumNames.size())) return p.EnumNames[static_cast<size_t>(v)];
    return std::to_string(v);
  }
  if (p.Kind == TTypeKind::tkSet) {
    std::string out = "[";
    // Stops at bit 62, the same limit that SetProperty has. With the names a, b, c the value 5
    // gives [a, c]; out is longer than the bracket once a member has been added, which decides on
    // the comma.
    for (size_t i = 0; i < p.EnumNames.size() && i < 63; ++i)
      if ((v >> i) & 1) out += (out.size() > 1 ? ", " : "") + p.EnumNames[i];
    return out + "]";
  }
  return std::to_string(v);
}

// Builds the whole text in FOut while walking the components depth first. FRoot stays the same for
// nested objects, as it decides how references are written.
class TWriter {
 public:
  explicit TWriter(TComponent* root) : FRoot(root) {}

  void WriteObject(TComponent* c, int level) {
    const std::string indent(static_cast<size_t>(level) * 2, ' ');
    FOut += indent + "object " + (c->Name().empty() ? "" : c->Name() + ": ") + c->ClassName() + "\n";
    // The earlier state is restored rather than simply cleared, on failure too, so a component
    // that was already marked as writing stays so. The flag covers the children as well as the
    // properties.
    const bool wasWriting = c->HasState(csWriting);
    c->SetComponentState(csWriting, true);
    try {
      WriteProps(*c, "", level + 1, true);
      c->GetChildren([&](TComponent* child) { WriteObject(child, level + 1); }, FRoot);
    } catch (...) {
      c->SetComponentState(csWriting, wasWriting);
      throw;
    }
    c->SetComponentState(csWriting, wasWriting);
    FOut += indent + "end\n";
  }

  std::string Result() const { return FOut; }

 private:
  void WriteProps(TPersistent& obj, const std::string& prefix, int level, bool component) {
    const std::string indent(static_cast<size_t>(level) * 2, ' ');
    for (const TPropInfo* p : obj.ClassType().AllProps()) {
      // A component's name is written in its object line.
      if (component && SameText(p->Name, "Name")) continue;
      if (p->Stored && !p->Stored(obj)) continue;
      const std::string name = prefix + p->Name;
      switch (p->Kind) {
        case TTypeKind::tkInteger:
        case TTypeKind::tkEnumeration:
        case TTypeKind::tkSet: {
          const int64_t v = p->GetOrd(obj);
          // A value left out is not set when the text is read, so the component keeps what its
          // constructor gave it. A declared default must therefore equal the constructor's value,
          // or the property changes on the way.
          if (p->HasDefault() && v == *p->Default) break;
          FOut += indent + name + " = " + OrdinalText(*p, v) + "\n";
          break;
        }
        case TTypeKind::tkString: {
          const std::string s = p->GetStr(obj);
          if (!s.empty()) FOut += indent + name + " = " + QuoteString(s) + "\n";
          break;
        }
        case TTypeKind::tkClass: {
          TPersistent* o = p->GetObj(obj);
          if (o == nullptr) break;
          if (p->IsComponentRef) {
            auto* c = dynamic_cast<TComponent*>(o);
            // A reference is stored by name only, so a component without a name cannot be written
            // and the line is left out.
            if (c == nullptr || c->Name().empty()) break;
            std::string ref = c->Name();
            if (c != FRoot && c->Owner() != FRoot && c->Owner() != nullptr) ref = c->Owner()->Name() + "." + ref;
            FOut += indent + name + " = " + ref + "\n";
          } else if (auto* list = dynamic_cast<TStringList*>(o)) {
            if (list->Count() == 0) break;
            FOut += indent + name + ".Strings = (";
            // Each item goes on its own line without commas, and the closing bracket follows the
            // last one directly. The line break is what separates the items when the text is read
            // again.
            for (const std::string& line : list->Items()) FOut += "\n" + indent + "  " + QuoteString(line);
            FOut += ")\n";
          } else {
            // Nested objects become flat lines with a longer prefix, such as Font.Size, at the
            // same indent. Passing false for component lets a nested object's own Name property be
            // written, which for a component stands in the object line.
            WriteProps(*o, name + ".", level, false);
          }
          break;
        }
        case TTypeKind::tkMethod: {
          // Only the method name can be stored, so an event whose handler was assigned in code
          // without a name is left out.
          const std::string method = p->GetMethodName ? p->GetMethodName(obj) : std::string();
          if (!method.empty()) FOut += indent + name + " = " + method + "\n";
          break;
        }
      }
    }
  }

  TComponent* FRoot;
  std::string FOut;
};

}  // namespace

// Fills a root that already exists; the class in the text must be the root's own. The tree is
// complete before the reader touches the root.
void ReadComponentText(const std::string& text, TComponent* root) {
  const TObjectNode node = TParser(text).ParseRoot();
  TReader(root).Read(node);
}

TComponent* ReadComponentFromText(const std::string& text, TComponent* owner) {
  const TObjectNode node = TParser(text).ParseRoot();
  const TClassInfo* info = &ComponentClassOf(node);
  // Holds the new root until the read has succeeded. If Read throws, it has already freed the
  // nested components, and the root is then deleted here.
  std::unique_ptr<TComponent> root(info->Create(owner));
  TReader(root.get()).Read(node);
  return root.release();
}

std::string WriteComponentText(TComponent* root) {
  TWriter writer(root);
  writer.WriteObject(root, 0);
  return writer.Result();
}

}  // namespace qmx
