/*
 * Builds forms and data modules from text descriptions held in the program's resources. Two
 * registries map class names to makers, one for controls and one for non-visual components;
 * LoadFormResource parses the text, makes each child through them and sets its properties in the
 * order written. Event properties are bound by name to methods of the root, so makers and methods
 * must both be registered before the load begins. References from one control to another wait
 * until every child exists.
 */
#include "classlib/forms/formres.h"

#include <cctype>
#include <map>

#include "classlib/forms/controls.h"
#include "classlib/forms/forms.h"
#include "platform/resources.h"

namespace {

// The map is a local static, built on the first call, so a registration made during another file's
// static initialisation still finds it ready.
std::map<std::string, TControlMaker>& Makers() {
  static std::map<std::string, TControlMaker> makers;
  return makers;
}

}  // namespace

void RegisterControlClass(const std::string& class_name, TControlMaker maker) {
  Makers()[class_name] = std::move(maker);
}

void RegisterStandardControlClasses() {
  RegisterControlClass("TLabel", [](TComponent* owner) { return new TLabel(owner); });
  RegisterControlClass("TRxLabel", [](TComponent* owner) { return new TLabel(owner); });
  RegisterControlClass("TButton", [](TComponent* owner) { return new TButton(owner); });
  RegisterControlClass("TBitBtn", [](TComponent* owner) { return new TBitBtn(owner); });
  RegisterControlClass("TEdit", [](TComponent* owner) { return new TEdit(owner); });
  RegisterControlClass("TComboBox", [](TComponent* owner) { return new TComboBox(owner); });
  RegisterControlClass("TGauge", [](TComponent* owner) { return new TGauge(owner); });
  RegisterControlClass("TProgressBar", [](TComponent* owner) { return new TProgressBar(owner); });
  RegisterControlClass("TMemo", [](TComponent* owner) { return new TMemo(owner); });
  RegisterControlClass("TBevel", [](TComponent* owner) { return new TBevel(owner); });
}

namespace {

struct ComponentClass {
  TComponentMaker maker;
  TComponentPropertySetter setter;
};

std::map<std::string, ComponentClass>& ComponentClasses() {
  static std::map<std::string, ComponentClass> classes;
  return classes;
}

// Tells "OnClick" from a plain property by the capital after "On": "Only" is no event, and "On"
// alone fails the size test before name[2] is read. The cast keeps isupper defined for bytes above
// 0x7F.
bool IsEventProperty(const std::string& name) {
  return name.size() > 2 && name[0] == 'O' && name[1] == 'n' &&
         std::isupper(static_cast<unsigned char>(name[2]));
}

// An empty handler from FindMethod means the name was never registered. It is refused here, at
// load time, instead of leaving an event that silently does nothing.
TNotifyEvent Method(const TResourceRoot& root, const std::string& property, const TFormValue& value) {
  const std::string& method = value.AsIdentifier(property);
  TNotifyEvent handler = root.FindMethod(method);
  if (!handler) throw EFormResourceError("The resource's root has no method " + method + " for " + property);
  return handler;
}

// The method is looked up before the event name is tested, so when both are unknown the missing
// method is the one reported.
void SetControlEvent(TResourceRoot& root, TControl& control, const std::string& property,
                     const TFormValue& value) {
  TNotifyEvent handler = Method(root, property, value);
  if (property == "OnClick") {
    control.OnClick = handler;
  } else if (property == "OnEnter") {
    control.OnEnter = handler;
  } else if (property == "OnExit") {
    control.OnExit = handler;
  } else {
    throw EFormResourceError("A " + control.ClassName() + " has no event " + property);
  }
}

[[noreturn]] void AtLine(const TFormElement& element, const std::string& what) {
  throw EFormResourceError("Form resource line " + std::to_string(element.line) + ": " + what);
}

}  // namespace

void RegisterComponentClass(const std::string& class_name, TComponentMaker maker,
                            TComponentPropertySetter setter) {
  ComponentClasses()[class_name] = ComponentClass{std::move(maker), std::move(setter)};
}

// The work runs in a fixed order: find and parse the text, check the class, set the root's
// properties, make the children, resolve references, then end the loading state. Children made
// before a fault stay owned by the root; nothing here frees them.
void LoadFormResource(TResourceRoot& root_object, const std::string& resource_name) {
  HRSRC found = FindResource(nullptr, resource_name.c_str(), RT_RCDATA);
  HGLOBAL loaded = found == nullptr ? nullptr : LoadResource(nullptr, found);
  const void* bytes = loaded == nullptr ? nullptr : LockResource(loaded);
  // Each call above passes a null on, so this one test covers a missing resource, a failed load
  // and a failed lock.
  if (bytes == nullptr) throw EFormResourceError("Form resource " + resource_name + " not found");
  // Resource data carries no terminating zero, so the length has to come from SizeofResource.
  const TFormElement root =
      ParseFormText(std::string_view(static_cast<const char*>(bytes), SizeofResource(nullptr, found)));
  // This comparison ignores case, while the class names of children must match the registered
  // spelling exactly.
  if (UpperCase(root.class_name) != UpperCase(root_object.ClassName()))
    throw EFormResourceError("Form resource " + resource_name + " describes a " + root.class_name +
                             ", not a " + root_object.ClassName());
  // Null for a data module. That later refuses controls, hands ActiveControl to SetProperty like
  // any other name, and skips the resolving of references.
  TForm* form = dynamic_cast<TForm*>(&root_object);

  std::vector<TComponent*> made;
  root_object.Loading();
  // Loaded runs once everything is read; after a fault it still ends the loading state, but
  // what it raises then cannot pass a destructor and the fault itself is what the caller sees.
  struct EndLoading {
    TResourceRoot& root;
    std::vector<TComponent*>& made;
    bool done = false;
    // done is set first: should a Loaded raise here, the destructor does not run them all a second
    // time, and the exception reaches the caller.
    void Finish() {
      done = true;
      for (TComponent* c : made) c->Loaded();
      root.Loaded();
    }
    ~EndLoading() {
      if (done) return;
      for (TComponent* c : made) {
        try {
          c->Loaded();
        } catch (...) {
          // The load's own fault is already on its way out; this one cannot pass a destructor.
        }
      }
      try {
        root.Loaded();
      } catch (...) {
        // As above: the load's own fault is the one the caller sees.
      }
    }
  } end_loading{root_object, made};

  root_object.SetName(root.name);
  std::string active_control;
  for (const auto& [name, value] : root.properties) {
    if (IsEventProperty(name)) {
      if (!root_object.SetEvent(name, Method(root_object, name, value)))
        throw EFormResourceError("A " + root.class_name + " has no event " + name);
    } else if (name == "ActiveControl" && form != nullptr) {
      // No control exists yet, so only the name is kept; it is looked up after the children are
      // made.
      active_control = value.AsIdentifier(name);
    } else if (!root_object.SetProperty(name, value)) {
      throw EFormResourceError("A " + root.class_name + " has no property " + name);
    }
  }
  for (const TFormElement& element : root.children) {
    const auto control_class = Makers().find(element.class_name);
    const auto component_class = ComponentClasses().find(element.class_name);
    // A name found in both registries is made as a control.
    if (control_class != Makers().end()) {
      if (form == nullptr) AtLine(element, "a " + root.class_name + " holds no controls");
      TControl* control = control_class->second(form);
      // Noted before its properties are read, so that a fault in one of them still ends this
      // control's loading state.
      made.push_back(control);
      control->Loading();
      control->SetName(element.name);
      control->SetForm(form);
      for (const auto& [name, value] : element.properties) {
        if (IsEventProperty(name)) {
          SetControlEvent(root_object, *control, name, value);
        } else if (!control->SetProperty(name, value)) {
          AtLine(element, "a " + element.class_name + " has no property " + name);
        }
      }
    } else if (component_class != ComponentClasses().end()) {
      TComponent* component = component_class->second.maker(&root_object);
      made.push_back(component);
      component->Loading();
      component->SetName(element.name);
      for (const auto& [name, value] : element.properties) {
        // Components take no events: a name such as OnClick is refused without asking the setter.
        if (IsEventProperty(name) || !component_class->second.setter(*component, name, value))
          AtLine(element, "a " + element.class_name + " has no property " + name);
      }
    } else {
      AtLine(element, "unknown class " + element.class_name);
    }
  }
  if (form == nullptr) {
    end_loading.Finish();
    return;
  }
  // References between controls are resolved once all of them exist.
  for (TControl* control : form->Controls()) {
    auto* label = dynamic_cast<TLabel*>(control);
    if (label == nullptr || label->FocusControlName().empty()) continue;
    TControl* target = form->FindControl(label->FocusControlName());
    if (target == nullptr)
      throw EFormResourceError("No control " + label->FocusControlName() + " for FocusControl");
    label->SetFocusControl(target);
  }
  if (!active_control.empty()) {
    TControl* target = form->FindControl(active_control);
    if (target == nullptr) throw EFormResourceError("No control " + active_control + " for ActiveControl");
    // On a form that is not showing this only records the control; Show gives it the focus later.
    form->SetActiveControl(target);
  }
  // Comes last so that each Loaded finds the label targets and the active control already set.
  end_loading.Finish();
}
