/*
 * Runs forms, their focus and keyboard rules, and the application's message loop over a
 * replaceable backend that does the actual showing, focusing and message boxes. Input enters
 * through TForm's Dispatch methods, which run handlers under RunGuarded, so a failure ends in
 * TApplication::HandleException instead of unwinding into the caller. TApplication keeps the list
 * of shown forms and the stack of modal ones, and ActiveForm is worked out from both.
 * InitializeForms must run before a form is shown, since showing and focusing use the global
 * Application without testing it.
 */
#include "classlib/forms/forms.h"

#include <algorithm>

#include "classlib/forms/formres.h"
#include "classlib/forms/headless.h"
#include "platform/messages.h"

// Null before InitializeForms and after FinalizeForms. Created, Close and BeforeDestruction test
// for that, so a form can still be built or destroyed without it.
TApplication* Application = nullptr;

namespace {

// The backend InitializeForms installs; replaced by SetBackend, restored by SetBackend(null).
THeadlessBackend* default_backend = nullptr;

// Climbs the owner chain from component. A null component gives false, so it may be called when
// there is no main form.
bool IsAncestorOrSelf(const TComponent* owner, const TComponent* component) {
  for (const TComponent* c = component; c != nullptr; c = c->Owner())
    if (c == owner) return true;
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TForm

// ---------------------------------------------------------------------------------------------
// TResourceRoot and TDataModule

void TResourceRoot::RegisterMethod(const std::string& name, TNotifyEvent method) {
  methods_[name] = std::move(method);
}

// An unknown name gives an empty handler, which the caller has to test for. Names match case and
// all.
TNotifyEvent TResourceRoot::FindMethod(const std::string& name) const {
  const auto it = methods_.find(name);
  return it == methods_.end() ? TNotifyEvent() : it->second;
}

// False means the event is unknown here; the loader turns that into an error.
bool TResourceRoot::SetEvent(const std::string& name, const TNotifyEvent& handler) {
  if (name != "OnCreate") return false;
  OnCreate = handler;
  return true;
}

// Defers is asked about the object's dynamic class. If it agrees, only the flag is set and
// OnCreate waits for RunDeferredCreate.
void TResourceRoot::Created() {
  if (Application != nullptr && Application->Defers(typeid(*this))) {
    create_deferred_ = true;
    return;
  }
  if (OnCreate) OnCreate(this);
}

void TResourceRoot::MissingComponent(const std::string& name) const {
  throw EFormResourceError("The resource of " + ClassName() + " has no suitable component " + name);
}

// OnCreate comes after the whole resource is loaded, so its handler can use the components.
void TDataModule::Build(const std::string& resource_name) {
  LoadFormResource(*this, resource_name);
  Created();
}

// ---------------------------------------------------------------------------------------------
// TForm

TForm::TForm(TComponent* owner) : TResourceRoot(owner) {}

// Without a peer the value is only stored; with one, the backend is told at once. SetClientSize
// works the same way.
void TForm::SetCaption(const std::string& caption) {
  caption_ = caption;
  if (peer_ != nullptr) Application->Backend().FormChanged(*this);
}

void TForm::SetClientSize(int width, int height) {
  client_width_ = width;
  client_height_ = height;
  if (peer_ != nullptr) Application->Backend().FormChanged(*this);
}

// On a showing form this goes through FocusControl, so the control being left can refuse.
// Otherwise the choice is stored for Show. Null only clears the record and moves no focus.
void TForm::SetActiveControl(TControl* control) {
  if (control != nullptr && control->Form() != this)
    throw EInvalidOperation("The control is not on this form");
  if (showing_ && control != nullptr) {
    FocusControl(control);
    return;
  }
  active_control_ = control;
}

// Adding a control twice has no effect. The order of insertion matters later: it breaks ties in
// the tab order and decides which button or accelerator is found first.
void TForm::InsertControl(TControl* control) {
  if (std::find(controls_.begin(), controls_.end(), control) == controls_.end()) controls_.push_back(control);
}

void TForm::RemoveControl(TControl* control) {
  controls_.erase(std::remove(controls_.begin(), controls_.end(), control), controls_.end());
  if (active_control_ == control) active_control_ = nullptr;
}

// Compares without case by setting bit 0x20: 'A' (0x41) becomes 'a' (0x61), while digits (0x30 to
// 0x39) already have it. The first match in insertion order wins.
TControl* TForm::FindControl(const std::string& name) const {
  for (TControl* c : controls_) {
    const std::string& n = c->Name();
    if (n.size() == name.size() &&
        std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) { return (a | 0x20) == (b | 0x20); }))
      return c;
  }
  return nullptr;
}

// showing_ is set before anything else runs, so a nested Show returns at once and handlers find
// the form showing.
void TForm::Show() {
  if (showing_) return;
  showing_ = true;
  Application->FormShown(this);
  Application->Backend().ShowForm(*this);
  if (OnShow) OnShow(this);
  // OnShow may have hidden the form again; it then gets neither the focus nor OnActivate.
  if (!showing_) return;
  TControl* first = active_control_;
  // A stored active control that cannot take the focus now, or none at all, gives way to the first
  // in tab order.
  if (first == nullptr || !first->CanFocus()) first = FindNextControl(nullptr, true);
  if (first != nullptr) {
    active_control_ = first;
    Application->Backend().SetFocus(*first);
    SelectEntered(first);
    // Guarded, so a failure on entry is reported and the form still gets activated.
    RunGuarded([first] { first->DoEnter(); });
  }
  shown_before_ = true;
  Activate();
}

void TForm::Hide() {
  if (!showing_) return;
  showing_ = false;
  Application->FormHidden(this);
  Application->Backend().HideForm(*this);
}

// OnCloseQuery can veto before anything has changed. A modal form is not hidden here: setting the
// result ends the loop in ShowModal, which does the hiding. A result already chosen is kept,
// otherwise it becomes mrCancel. Closing the main form terminates the application.
void TForm::Close() {
  if (OnCloseQuery) {
    bool can_close = true;
    OnCloseQuery(this, can_close);
    if (!can_close) return;
  }
  if (OnClose) OnClose(this);
  if (modal_) {
    if (modal_result_ == mrNone) modal_result_ = mrCancel;
    return;
  }
  Hide();
  if (Application != nullptr && Application->MainForm() == this) Application->Terminate();
}

// Runs its own message loop until something sets modal_result_, and returns that value.
TModalResult TForm::ShowModal() {
  if (showing_ || modal_) throw EInvalidOperation("Cannot make a visible window modal");
  TForm* previous = Application->ActiveForm();
  modal_ = true;
  // Reset before Show, because a Close called from OnShow already sets a result; the loop below is
  // then never entered.
  modal_result_ = mrNone;
  Application->PushModal(this);
  // Undoes the modal state on every way out, exceptions included. The inner block ends its life
  // before the previous form is activated, so this form is hidden and off the stack by then.
  struct Restore {
    TForm* form;
    ~Restore() {
      form->Hide();
      Application->PopModal(form);
      form->modal_ = false;
    }
  };
  {
    Restore restore{this};
    Show();
    while (modal_result_ == mrNone) {
      Application->HandleMessage();
      // Termination also has to end this loop; a result the user has already given is not
      // overwritten.
      if (Application->Terminated() && modal_result_ == mrNone) modal_result_ = mrCancel;
    }
  }
  // The window beneath took the focus back from this one.
  if (previous != nullptr && previous != this && previous->Showing()) previous->Activate();
  return modal_result_;
}

// Collects the controls that can be tabbed to, sorts them by TabOrder and steps one on from the
// given control, wrapping at both ends. CanFocus is not required while the form is hidden. Null
// when no control qualifies.
TControl* TForm::FindNextControl(TControl* from, bool forward) const {
  std::vector<TControl*> order;
  for (TControl* c : controls_)
    if ((c->CanFocus() || !showing_) && c->IsFocusable() && c->TabStop() && c->Visible() && c->Enabled())
      order.push_back(c);
  if (order.empty()) return nullptr;
  // The stable sort keeps controls of equal TabOrder in insertion order.
  std::stable_sort(order.begin(), order.end(),
                   [](const TControl* a, const TControl* b) { return a->TabOrder() < b->TabOrder(); });
  const auto at = std::find(order.begin(), order.end(), from);
  // A starting control that is null or not in the tab order gives the first control going forward,
  // the last going back.
  if (at == order.end()) return forward ? order.front() : order.back();
  const std::size_t i = static_cast<std::size_t>(at - order.begin());
  const std::size_t n = order.size();
  // With three controls, forward from index 2 gives (2 + 1) % 3 = 0 and back from index 0 gives (0
  // + 3 - 1) % 3 = 2. Adding n first keeps the unsigned index from going below zero.
  return order[forward ? (i + 1) % n : (i + n - 1) % n];
}

void TForm::SelectNext(TControl* from, bool forward) {
  TControl* next = FindNextControl(from, forward);
  if (next != nullptr) FocusControl(next);
}

// Returns whether the control is the active one at the end. The old control's exit steps run
// before active_control_ changes, the new one's entry steps after, and handlers on either side may
// redirect the focus.
bool TForm::FocusControl(TControl* control) {
  if (control == nullptr || control->Form() != this) return false;
  if (!showing_) {
    active_control_ = control;
    return true;
  }
  // Already active: the backend's focus is set again, but no exit or enter handler runs.
  if (control == active_control_) {
    Application->Backend().SetFocus(*control);
    return true;
  }
  TControl* old = active_control_;
  if (old != nullptr) {
    // A false from DoExit refuses the move. The backend may already have moved its focus, so it is
    // put back on the old control, unless DoExit itself made another control active.
    if (!old->DoExit()) {
      if (active_control_ == old) Application->Backend().SetFocus(*old);
      return false;
    }
    if (old->OnExit) old->OnExit(old);
    old->AfterExit();
  }
  // The exit may have moved the focus itself.
  if (active_control_ != old) return active_control_ == control;
  active_control_ = control;
  Application->Backend().SetFocus(*control);
  SelectEntered(control);
  control->DoEnter();
  if (control->OnEnter) control->OnEnter(control);
  // The enter handlers can move the focus on, so the outcome is read again here.
  return active_control_ == control;
}

// Anything the action throws goes to HandleException and the caller carries on after it, so what
// the action had already changed stays changed.
void TForm::RunGuarded(const std::function<void()>& action) {
  try {
    action();
  } catch (...) {
    Application->HandleException(std::current_exception());
  }
}

// Returns true when the key was not taken here. The form's preview sees it first, then the
// control, then the accelerators if Alt is down, and last the dialog keys. A key of 0 means an
// earlier stage used it up, and it counts as taken.
bool TForm::DispatchKeyDown(TControl* control, std::uint16_t key, TShiftState shift) {
  bool taken = false;
  RunGuarded([&] {
    if (key_preview_ && OnKeyDown) OnKeyDown(this, key, shift);
    if (key != 0 && control != nullptr) control->KeyDown(key, shift);
    if ((shift & ssAlt) != 0 && key != 0 && Accelerator(key)) key = 0;
    switch (key) {
      case 0:
        taken = true;
        break;
      case VK_TAB:
        SelectNext(control, (shift & ssShift) == 0);
        taken = true;
        break;
      case VK_RETURN:
        // Return presses the button that has the focus, elsewhere the form's default button. It
        // counts as taken even when there is no default button.
        if (dynamic_cast<TButton*>(control) != nullptr) {
          control->Click();
        } else {
          DialogKey(VK_RETURN);
        }
        taken = true;
        break;
      case VK_ESCAPE:
        DialogKey(VK_ESCAPE);
        taken = true;
        break;
      case VK_SPACE:
        // On anything but a button, Space stays untaken, so an edit can still receive it as a
        // character.
        if (dynamic_cast<TButton*>(control) != nullptr) {
          control->Click();
          taken = true;
        }
        break;
      default:
        break;
    }
  });
  return !taken;
}

void TForm::DispatchKeyUp(TControl* control, std::uint16_t key, TShiftState shift) {
  RunGuarded([&] {
    if (control != nullptr) control->KeyUp(key, shift);
  });
}

// The key is returned even when KeyPress raised, since RunGuarded comes back normally.
char32_t TForm::DispatchKeyPress(TControl* control, char32_t key) {
  RunGuarded([&] {
    if (control != nullptr) control->KeyPress(key);
  });
  return key;
}

// Clicks on a disabled or hidden control are dropped here, before its Click runs.
void TForm::DispatchClick(TControl* control) {
  RunGuarded([&] {
    if (control != nullptr && control->Enabled() && control->Visible()) control->Click();
  });
}

void TForm::DispatchEmbeddedButton(TEdit* edit) {
  RunGuarded([&] {
    TRect bounds;
    // bounds is only needed for the call; the returned answer decides whether there is a button to
    // click.
    if (edit != nullptr && edit->Enabled() && edit->EmbeddedButton(bounds)) edit->EmbeddedButtonClicked();
  });
}

void TForm::DispatchFocus(TControl* control) {
  // A click puts the caret where it points; the text stays unselected.
  focusing_by_mouse_ = true;
  RunGuarded([&] { FocusControl(control); });
  // Reached after a failure too, since RunGuarded swallows what FocusControl raises; a later entry
  // by keyboard then selects the text again.
  focusing_by_mouse_ = false;
}

void TForm::SelectEntered(TControl* control) {
  // An edit entered by the keyboard or by the program has its whole text selected, so that what
  // is typed next replaces it (a password handed back after a refusal is typed anew); a click
  // puts the caret where it points instead.
  auto* edit = dynamic_cast<TEdit*>(control);
  if (edit == nullptr) return;
  if (focusing_by_mouse_) {
    edit->UserSelectionChanged(false);
  } else {
    edit->SelectAll();
  }
}

void TForm::DispatchClose() {
  RunGuarded([&] { Close(); });
}

// Clicks the first visible, enabled button, in insertion order, that is marked Default for Return
// or Cancel for Escape. With no such button nothing happens.
void TForm::DialogKey(std::uint16_t key) {
  for (TControl* c : controls_) {
    auto* button = dynamic_cast<TButton*>(c);
    if (button == nullptr || !button->Visible() || !button->Enabled()) continue;
    if ((key == VK_RETURN && button->Default()) || (key == VK_ESCAPE && button->Cancel())) {
      button->Click();
      // Leaves at once: the click handler may have changed the list being walked, or closed the
      // form.
      return;
    }
  }
}

namespace {

// The accelerator of a caption: the character after a single "&", in capitals; 0 when none.
char AcceleratorOf(const std::string& caption) {
  // "R&&D &Log" gives 'L': the pair "&&" is a literal ampersand and is stepped over whole.
  // Stopping one short of the end means a trailing "&" counts for nothing, and an empty caption
  // never enters the loop.
  for (std::size_t i = 0; i + 1 < caption.size(); ++i) {
    if (caption[i] != '&') continue;
    if (caption[i + 1] == '&') {
      ++i;
      continue;
    }
    const char c = caption[i + 1];
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return 0;
}

}  // namespace

// Virtual key codes of letters and digits equal their ASCII capitals and digits, so the key
// compares directly with the caption's character. Callers must not pass 0, which would match
// captions that have no accelerator.
bool TForm::Accelerator(std::uint16_t key) {
  if (key > 0x7F) return false;
  for (TControl* c : controls_) {
    if (!c->Visible() || !c->Enabled()) continue;
    if (auto* label = dynamic_cast<TLabel*>(c)) {
      // A label passes the key on to its focus control. If that is missing or cannot take the
      // focus, the search goes on to the next control.
      if (AcceleratorOf(label->Caption()) == key && label->FocusControl() != nullptr &&
          label->FocusControl()->CanFocus()) {
        FocusControl(label->FocusControl());
        return true;
      }
    } else if (auto* button = dynamic_cast<TButton*>(c)) {
      if (AcceleratorOf(button->Caption()) == key) {
        button->Click();
        return true;
      }
    }
  }
  return false;
}

void TForm::Activate() {
  // Not re-entered: a box shown by the handler gives the focus back to this form while the
  // handler still runs.
  if (activating_ || !showing_) return;
  activating_ = true;
  RunGuarded([this] {
    if (OnActivate) OnActivate(this);
  });
  activating_ = false;
}

void TForm::MissingControl(const std::string& name) const {
  throw EFormResourceError("The form resource of " + ClassName() + " has no suitable control " + name);
}

void TForm::Build(const std::string& resource_name) {
  LoadFormResource(*this, resource_name);
  Created();
}

// The form's own events are tried first; other names, OnCreate among them, go to the base class.
bool TForm::SetEvent(const std::string& name, const TNotifyEvent& handler) {
  if (name == "OnShow") {
    OnShow = handler;
  } else if (name == "OnActivate") {
    OnActivate = handler;
  } else if (name == "OnClose") {
    OnClose = handler;
  } else {
    return TResourceRoot::SetEvent(name, handler);
  }
  return true;
}

namespace {

// Matches the spelling exactly, case included, and raises an error naming the property when
// nothing fits.
template <typename E>
E EnumNamed(const std::string& property, const std::string& name,
            std::initializer_list<std::pair<const char*, E>> values) {
  for (const auto& [text, value] : values)
    if (name == text) return value;
  throw EFormResourceError("Unknown value " + name + " of " + property);
}

}  // namespace

// Returns false for a name it does not know, which the loader reports. A value of the wrong kind
// raises an error instead.
bool TForm::SetProperty(const std::string& name, const TFormValue& value) {
  if (name == "Caption") {
    SetCaption(value.AsString(name));
  } else if (name == "ClientWidth") {
    // Width and height come as separate properties, so each call passes the other's stored value
    // along. ClientWidth = 400 followed by ClientHeight = 300 ends at 400 by 300, in either order.
    SetClientSize(value.AsInteger(name), client_height_);
  } else if (name == "ClientHeight") {
    SetClientSize(client_width_, value.AsInteger(name));
  } else if (name == "BorderStyle") {
    border_style_ = EnumNamed<TBorderStyle>(name, value.AsIdentifier(name),
                                            {{"bsNone", TBorderStyle::bsNone},
                                             {"bsSingle", TBorderStyle::bsSingle},
                                             {"bsSizeable", TBorderStyle::bsSizeable},
                                             {"bsDialog", TBorderStyle::bsDialog},
                                             {"bsToolWindow", TBorderStyle::bsToolWindow},
                                             {"bsSizeToolWin", TBorderStyle::bsSizeToolWin}});
  } else if (name == "BorderIcons") {
    if (value.kind != TFormValue::TKind::Set) throw EFormResourceError("BorderIcons must be a set");
    // Cleared first, so the set replaces the earlier icons instead of adding to them; an empty set
    // leaves none.
    border_icons_ = 0;
    for (const std::string& icon : value.items)
      border_icons_ |= EnumNamed<TBorderIcon>(name, icon,
                                              {{"biSystemMenu", biSystemMenu},
                                               {"biMinimize", biMinimize},
                                               {"biMaximize", biMaximize},
                                               {"biHelp", biHelp}});
  } else if (name == "FormStyle") {
    form_style_ =
        EnumNamed<TFormStyle>(name, value.AsIdentifier(name),
                              {{"fsNormal", TFormStyle::fsNormal}, {"fsStayOnTop", TFormStyle::fsStayOnTop}});
  } else if (name == "Position") {
    position_ = EnumNamed<TPosition>(
        name, value.AsIdentifier(name),
        {{"poDesigned", TPosition::poDesigned}, {"poScreenCenter", TPosition::poScreenCenter}});
  } else if (name == "KeyPreview") {
    key_preview_ = value.AsBoolean(name);
  } else if (name == "FontName") {
    font_.name = value.AsString(name);
  } else if (name == "FontHeight") {
    font_.height = value.AsInteger(name);
  } else {
    return false;
  }
  return true;
}

// Drops the pointer when the active control is removed, so that no later focus change calls into a
// destroyed object.
void TForm::Notification(TComponent* component, TOperation operation) {
  if (operation == TOperation::opRemove && component == active_control_) active_control_ = nullptr;
  TResourceRoot::Notification(component, operation);
}

// Order matters: the form is hidden while its peer still exists, then the application forgets it,
// then the controls' peers are released, and the form's own peer goes last.
void TForm::BeforeDestruction() {
  if (Application != nullptr) {
    if (showing_) Hide();
    Application->FormGone(this);
    if (peer_ != nullptr) {
      // The controls' peers go with the form's; the controls forget them first.
      for (TControl* c : controls_) {
        if (c->Peer() != nullptr) Application->Backend().ControlFreed(*c);
        c->SetPeer(nullptr);
      }
      Application->Backend().FormFreed(*this);
    }
  }
  peer_ = nullptr;
  // Walks a copy, because detaching a control can take it out of controls_ through RemoveControl
  // during the loop.
  for (TControl* c : std::vector<TControl*>(controls_)) c->SetForm(nullptr);
  TResourceRoot::BeforeDestruction();
}

// ---------------------------------------------------------------------------------------------
// TApplication

TApplication::TApplication() : TComponent(nullptr) {}

// Ends when the application terminates or the main form is hidden or gone. The pointer is tested
// on each round because FormGone clears it.
void TApplication::Run() {
  if (main_form_ == nullptr) return;
  main_form_->Show();
  while (!terminated_ && main_form_ != nullptr && main_form_->Showing()) HandleMessage();
}

void TApplication::ProcessMessages() {
  backend_->ProcessEvents(false);
  DispatchThreadMessages();
}

// The loops of Run and ShowModal turn on this call. It differs from ProcessMessages only in the
// flag given to the backend; both handle the thread's messages after the backend's events.
void TApplication::HandleMessage() {
  backend_->ProcessEvents(true);
  DispatchThreadMessages();
}

// Empties the thread's queue. WM_QUIT is not dispatched: it sets terminated_, which the running
// loops test, and leaves any later messages in the queue. Each message has its own try, so one
// failing handler does not keep the rest from being handled.
void TApplication::DispatchThreadMessages() {
  MSG msg{};
  while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      terminated_ = true;
      return;
    }
    try {
      TranslateMessage(&msg);
      DispatchMessage(&msg);
    } catch (...) {
      HandleException(std::current_exception());
    }
  }
}

// Rethrows the stored exception to get its type back. An OnException handler replaces the message
// box altogether, but it sees only exceptions derived from std::exception; others have no object
// to hand over and get a fixed text.
void TApplication::HandleException(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    if (OnException) {
      try {
        OnException(e);
      } catch (...) {
        // A failing handler of failures has nobody left to tell.
      }
      return;
    }
    TMessageBoxRequest request;
    request.kind = TMsgDlgType::mtError;
    request.caption = title_;
    request.text = e.what();
    request.buttons = mbOK;
    try {
      // With false for reactivate, reporting a failure does not run the active form's OnActivate
      // again.
      ShowMessageBox(request, false);
    } catch (...) {
      // The display itself failed (the headless script ran out); nothing more can be shown.
    }
  } catch (...) {
    TMessageBoxRequest request;
    request.kind = TMsgDlgType::mtError;
    request.caption = title_;
    request.text = "An unknown failure occurred";
    try {
      ShowMessageBox(request, false);
    } catch (...) {
      // As above: nothing more can be shown.
    }
  }
}

// The active form is noted before the box opens and activated again afterwards, provided it is
// still showing and not being destroyed.
TModalResult TApplication::ShowMessageBox(const TMessageBoxRequest& request, bool reactivate) {
  TForm* previous = ActiveForm();
  const TModalResult result = backend_->MessageBox(request);
  if (reactivate && previous != nullptr && previous->Showing() && !previous->Destroying())
    previous->Activate();
  return result;
}

// The topmost showing modal form wins, even over a form shown after it; with no modal form
// showing, the one shown last counts. Null when nothing is showing.
TForm* TApplication::ActiveForm() const {
  for (auto it = modal_stack_.rbegin(); it != modal_stack_.rend(); ++it)
    if ((*it)->Showing()) return *it;
  return shown_.empty() ? nullptr : shown_.back();
}

void TApplication::SetBackend(TFormsBackend* backend) {
  backend_ = backend != nullptr ? backend : default_backend;
}

// The flag is cleared before the call, so a second call, even from within OnCreate, does nothing.
void TApplication::RunDeferredCreate(TResourceRoot& root) {
  if (!root.create_deferred_) return;
  root.create_deferred_ = false;
  if (root.OnCreate) root.OnCreate(&root);
}

void TApplication::Beep() {
  ++beeps_;
  backend_->Beep();
}

// Removes the form wherever it stands instead of popping the top, so FormGone can call this for a
// form that is lower down or not on the stack at all.
void TApplication::PopModal(TForm* form) {
  modal_stack_.erase(std::remove(modal_stack_.begin(), modal_stack_.end(), form), modal_stack_.end());
}

// Taking the form out first avoids duplicates and moves a form shown again to the end, where
// ActiveForm looks.
void TApplication::FormShown(TForm* form) {
  FormHidden(form);
  shown_.push_back(form);
}

void TApplication::FormHidden(TForm* form) {
  shown_.erase(std::remove(shown_.begin(), shown_.end(), form), shown_.end());
}

void TApplication::FormGone(TForm* form) {
  PopModal(form);
  FormHidden(form);
  if (main_form_ == form) main_form_ = nullptr;
}

// Removal of any owner above the main form counts as well as removal of the form itself, so
// main_form_ is dropped in both cases.
void TApplication::Notification(TComponent* component, TOperation operation) {
  if (operation == TOperation::opRemove && IsAncestorOrSelf(component, main_form_)) main_form_ = nullptr;
  TComponent::Notification(component, operation);
}

// A second call does nothing. The default backend has to exist before SetBackend(nullptr), which
// selects it.
void InitializeForms() {
  if (Application != nullptr) return;
  RegisterStandardControlClasses();
  default_backend = new THeadlessBackend;
  Application = new TApplication;
  Application->SetBackend(nullptr);
}

// The default backend is put back first, so a backend installed by the caller is no longer used
// and is not deleted here. Application stays set during Free, because forms destroyed by it still
// reach the backend through it. The default backend is therefore deleted last.
void FinalizeForms() {
  if (Application == nullptr) return;
  TApplication* app = Application;
  app->SetBackend(nullptr);
  app->Free();
  Application = nullptr;
  delete default_backend;
  default_backend = nullptr;
}

// Needs InitializeForms to have run, as does MessageDlg: both read the title from Application
// without a test.
void ShowMessage(const std::string& text) {
  TMessageBoxRequest request;
  request.kind = TMsgDlgType::mtCustom;
  request.caption = Application->Title();
  request.text = text;
  request.buttons = mbOK;
  Application->ShowMessageBox(request);
}

TModalResult MessageDlg(const std::string& text, TMsgDlgType kind, TMsgDlgButtons buttons) {
  TMessageBoxRequest request;
  request.kind = kind;
  request.caption = Application->Title();
  request.text = text;
  request.buttons = buttons;
  return Application->ShowMessageBox(request);
}

// The kind makes no difference to the sound, and without an Application the call does nothing.
void MessageBeep(unsigned kind) {
  if (Application != nullptr) Application->Beep();
}
