#include "classlib/forms/formres.h"

#include <cctype>
#include <map>

#include "classlib/forms/controls.h"
#include "classlib/forms/forms.h"
#include "platform/resources.h"

namespace {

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

bool IsEventProperty(const std::string& name) {
  return name.size() > 2 && name[0] == 'O' && name[1] == 'n' &&
         std::isupper(static_cast<unsigned char>(name[2]));
}

TNotifyEvent Method(const TForm& form, const std::string& property, const TFormValue& value) {
  const std::string& method = value.AsIdentifier(property);
  TNotifyEvent handler = form.FindMethod(method);
  if (!handler) throw EFormResourceError("The form has no method " + method + " for " + property);
  return handler;
}

void SetControlEvent(TForm& form, TControl& control, const std::string& property, const TFormValue& value) {
  TNotifyEvent handler = Method(form, property, value);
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

void SetFormEvent(TForm& form, const std::string& property, const TFormValue& value) {
  TNotifyEvent handler = Method(form, property, value);
  if (property == "OnCreate") {
    form.OnCreate = handler;
  } else if (property == "OnShow") {
    form.OnShow = handler;
  } else if (property == "OnActivate") {
    form.OnActivate = handler;
  } else if (property == "OnClose") {
    form.OnClose = handler;
  } else {
    throw EFormResourceError("A form has no event " + property);
  }
}

}  // namespace

void LoadFormResource(TForm& form, const std::string& resource_name) {
  HRSRC found = FindResource(nullptr, resource_name.c_str(), RT_RCDATA);
  HGLOBAL loaded = found == nullptr ? nullptr : LoadResource(nullptr, found);
  const void* bytes = loaded == nullptr ? nullptr : LockResource(loaded);
  if (bytes == nullptr) throw EFormResourceError("Form resource " + resource_name + " not found");
  const TFormElement root =
      ParseFormText(std::string_view(static_cast<const char*>(bytes), SizeofResource(nullptr, found)));
  if (UpperCase(root.class_name) != UpperCase(form.ClassName()))
    throw EFormResourceError("Form resource " + resource_name + " describes a " + root.class_name +
                             ", not a " + form.ClassName());

  form.Loading();
  struct EndLoading {
    TForm& form;
    ~EndLoading() { form.Loaded(); }
  } end_loading{form};

  form.SetName(root.name);
  std::string active_control;
  for (const auto& [name, value] : root.properties) {
    if (IsEventProperty(name)) {
      SetFormEvent(form, name, value);
    } else if (name == "ActiveControl") {
      active_control = value.AsIdentifier(name);
    } else if (!form.SetProperty(name, value)) {
      throw EFormResourceError("A form has no property " + name);
    }
  }
  for (const TFormElement& element : root.children) {
    const auto maker = Makers().find(element.class_name);
    if (maker == Makers().end())
      throw EFormResourceError("Form resource line " + std::to_string(element.line) + ": unknown class " +
                               element.class_name);
    TControl* control = maker->second(&form);
    control->SetName(element.name);
    control->SetForm(&form);
    for (const auto& [name, value] : element.properties) {
      if (IsEventProperty(name)) {
        SetControlEvent(form, *control, name, value);
      } else if (!control->SetProperty(name, value)) {
        throw EFormResourceError("Form resource line " + std::to_string(element.line) + ": a " +
                                 element.class_name + " has no property " + name);
      }
    }
  }
  // References between controls are resolved once all of them exist.
  for (TControl* control : form.Controls()) {
    auto* label = dynamic_cast<TLabel*>(control);
    if (label == nullptr || label->FocusControlName().empty()) continue;
    TControl* target = form.FindControl(label->FocusControlName());
    if (target == nullptr)
      throw EFormResourceError("No control " + label->FocusControlName() + " for FocusControl");
    label->SetFocusControl(target);
  }
  if (!active_control.empty()) {
    TControl* target = form.FindControl(active_control);
    if (target == nullptr) throw EFormResourceError("No control " + active_control + " for ActiveControl");
    form.SetActiveControl(target);
  }
}
