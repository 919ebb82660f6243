#pragma once
// Form resources: the text description of a form (its controls, their classes, names, positions,
// sizes, tab order and other properties), its parser, and the loader that builds a form from the
// description of that name among the program's resources.
//
// Text layout, UTF-8, one item a line, blanks between tokens, '#' starts a comment line:
//   <Class> <Name> {          opens the form (first line) or a control of it
//     <Property> = <value>    a property of the element opened last
//   }                         closes it
// Values: an integer (optionally negative); a string in double quotes, where \" and \\ stand for
// a quote and a backslash; an identifier (an enumeration value, true or false, a control or
// method name); a set [a, b, ...] of identifiers; a list ("a", "b", ...) of strings.
// Controls nest one level: the form holds controls, controls hold none.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "classlib/sysutils.h"

class TControl;
class TComponent;
class TForm;
class TResourceRoot;

// A description that does not parse, or that names an unknown class, property, value or method.
class EFormResourceError : public Exception {
 public:
  using Exception::Exception;
};

class TFormValue {
 public:
  enum class TKind { Integer, String, Identifier, Set, List };
  TKind kind = TKind::Integer;
  long long integer = 0;
  std::string text;                // string or identifier
  std::vector<std::string> items;  // set members or list strings

  // Each raises EFormResourceError naming the property when the value is of another kind.
  int AsInteger(const std::string& property) const;
  const std::string& AsString(const std::string& property) const;
  const std::string& AsIdentifier(const std::string& property) const;
  bool AsBoolean(const std::string& property) const;
};

struct TFormElement {
  std::string class_name;
  std::string name;
  int line = 0;
  std::vector<std::pair<std::string, TFormValue>> properties;  // in the order written
  std::vector<TFormElement> children;
};

// Parses a description; raises EFormResourceError with the line number of the first fault.
// Shared with the build-time generator, which refuses a resource that does not parse.
TFormElement ParseFormText(std::string_view text);

// The classes a form resource may name, with a maker each. The core registers its standard
// controls; other layers add theirs (the updater's edit and combo box) before loading a form
// that holds them. Registering a name again replaces its maker.
using TControlMaker = std::function<TControl*(TComponent* owner)>;
void RegisterControlClass(const std::string& class_name, TControlMaker maker);
// The core's own classes: TLabel, TButton, TBitBtn, TEdit, TComboBox, TGauge, TProgressBar,
// TMemo, TBevel (and TRxLabel, a label). Called by InitializeForms.
void RegisterStandardControlClasses();

// Non-visual components a resource may hold (a data module's database components), with a maker
// and the setter of their properties (false for a name the class does not know).
using TComponentMaker = std::function<TComponent*(TComponent* owner)>;
using TComponentPropertySetter =
    std::function<bool(TComponent& component, const std::string& name, const TFormValue& value)>;
void RegisterComponentClass(const std::string& class_name, TComponentMaker maker,
                            TComponentPropertySetter setter);

// Builds a form or data module from the description held in the program's resource of that
// name: sets the root's properties, makes each child (owned by the root, named as written; a
// control is placed on the form), sets their properties and binds event properties to the
// root's registered methods. Every component shows csLoading while it is read; Loaded runs for
// each child in order, then for the root, once all are read. Raises EFormResourceError when the
// resource is missing or wrong, names another class, or puts a control into a data module.
void LoadFormResource(TResourceRoot& root, const std::string& resource_name);
