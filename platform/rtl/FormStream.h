// Form definitions in their text format: reading them into components and writing components
// out again.
//
//   object MainForm: TMainForm
//     Caption = 'QMX Loader'
//     Font.Style = [fsBold]
//     OnPaint = FormPaint
//     object AppExec: TKX_AppExec
//       ExeParams.Strings = (
//         '-a'
//         'x y')
//       Wait = True
//     end
//   end
#pragma once

#include <string>

#include "Classes.h"
#include "SysUtils.h"

namespace qmx {

// Reads a form definition into root, whose class must be the one the text names. The objects
// inside it are created by their registered class name with root as their owner, nested under
// the enclosing object through SetParentComponent, and handed to root's published field of
// their name. Events bind to root's published methods by name; component references resolve
// once every object exists. Every component read carries csReading and csLoading meanwhile;
// then csReading is cleared and each one's Loaded runs (root first).
//
// A failure raises EReadError (EClassNotFound for an unknown class) whose text starts with
// the line number; the components the read created are freed again and root's fields that
// pointed at them are cleared.
void ReadComponentText(const std::string& text, TComponent* root);

// Creates the root by the class name the text gives, owned by owner, and reads the text into
// it. Nothing is left behind when the read fails.
TComponent* ReadComponentFromText(const std::string& text, TComponent* owner);

// Writes root and the components it stores (GetChildren) as a form definition. A property is
// written when its Stored predicate allows it and:
//   - ordinal: its value differs from the declared default, or it declares none;
//   - string: it is not empty (the empty text is the implicit default of every string);
//   - owned object (font, string list): it has anything to write;
//   - component reference, event: it is assigned.
std::string WriteComponentText(TComponent* root);

}  // namespace qmx
