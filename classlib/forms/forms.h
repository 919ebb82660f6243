#pragma once
// Forms, the application object and message boxes of the toolkit-free core: the message loop,
// ProcessMessages, modal windows, focus and tab order, the activation rule and the default
// display of an exception. A backend (headless or Qt) shows what the core decides.

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "classlib/forms/controls.h"

class TFormsBackend;

enum class TBorderStyle { bsNone, bsSingle, bsSizeable, bsDialog, bsToolWindow, bsSizeToolWin };
enum TBorderIcon : std::uint8_t { biSystemMenu = 1, biMinimize = 2, biMaximize = 4, biHelp = 8 };
using TBorderIcons = std::uint8_t;
enum class TFormStyle { fsNormal, fsStayOnTop };
enum class TPosition { poDesigned, poScreenCenter };

struct TFont {
  std::string name = "MS Sans Serif";
  int height = -11;  // negative: character height in pixels
  bool operator==(const TFont&) const = default;
};

using TKeyEvent = std::function<void(TObject* sender, std::uint16_t& key, TShiftState shift)>;

// What a form and a data module share as the root of a form resource: the published methods that
// its event properties name, and its creation event.
class TResourceRoot : public TComponent {
 public:
  using TComponent::TComponent;

  TNotifyEvent OnCreate;

  // Published methods by name, for the event properties of the form resource.
  void RegisterMethod(const std::string& name, TNotifyEvent method);
  TNotifyEvent FindMethod(const std::string& name) const;

  // The root's own properties and events from its resource; false for a name it does not know.
  virtual bool SetProperty(const std::string& name, const TFormValue& value) = 0;
  virtual bool SetEvent(const std::string& name, const TNotifyEvent& handler);

  // The component of that name and class, for a class's fields after loading. Raises
  // EFormResourceError when the resource gave no such component.
  template <typename T>
  T* BindComponent(const std::string& name) const {
    T* component = dynamic_cast<T*>(FindComponent(name));
    if (component == nullptr) MissingComponent(name);
    return component;
  }

 protected:
  // Ends the construction of a descendant: runs OnCreate now, or, when Application->CreateForm is
  // making this object, once the caller's reference to it is set (so that OnCreate may use it).
  // Call it last in the most derived constructor.
  void Created();

 private:
  friend class TApplication;
  [[noreturn]] void MissingComponent(const std::string& name) const;
  std::map<std::string, TNotifyEvent> methods_;
  bool create_deferred_ = false;
};

// A non-visual container of components, built from its resource (the program's data module).
// Its components are owned by it and freed with it.
class TDataModule : public TResourceRoot {
 public:
  explicit TDataModule(TComponent* owner) : TResourceRoot(owner) {}

  // Builds the module from the named resource, then Created(). Raises EFormResourceError.
  void Build(const std::string& resource_name);
  bool SetProperty(const std::string& name, const TFormValue& value) override { return false; }
};

// A window of the program, built from its form resource (see formres.h). Its controls are
// components it owns, placed absolutely in its client area.
//
// Activation: OnActivate runs when the form is first shown and whenever one of the program's own
// modal windows (a message box, a modal form) that took the focus from it closes; never after
// the default exception display, never for a toolkit's own activation events, and not again
// while its handler runs (a box shown by the handler does not re-enter it). Exceptions from it
// go to the default display.
class TForm : public TResourceRoot {
 public:
  explicit TForm(TComponent* owner);

  const std::string& Caption() const { return caption_; }
  void SetCaption(const std::string& caption);
  TBorderStyle BorderStyle() const { return border_style_; }
  void SetBorderStyle(TBorderStyle style) { border_style_ = style; }
  TBorderIcons BorderIcons() const { return border_icons_; }
  void SetBorderIcons(TBorderIcons icons) { border_icons_ = icons; }
  TFormStyle FormStyle() const { return form_style_; }
  void SetFormStyle(TFormStyle style) { form_style_ = style; }
  TPosition Position() const { return position_; }
  void SetPosition(TPosition position) { position_ = position; }
  int ClientWidth() const { return client_width_; }
  int ClientHeight() const { return client_height_; }
  void SetClientSize(int width, int height);
  const TFont& Font() const { return font_; }
  void SetFont(const TFont& font) { font_ = font; }
  bool KeyPreview() const { return key_preview_; }
  void SetKeyPreview(bool value) { key_preview_ = value; }

  // The control that has (or, while the form is hidden, will get) the focus.
  TControl* ActiveControl() const { return active_control_; }
  void SetActiveControl(TControl* control);

  // The controls placed on the form, in the order they were placed.
  const std::vector<TControl*>& Controls() const { return controls_; }
  void InsertControl(TControl* control);
  void RemoveControl(TControl* control);
  // A control of the form by name (ASCII case ignored), or null.
  TControl* FindControl(const std::string& name) const;

  bool Showing() const { return showing_; }
  void Show();
  void Hide();
  // Closes the form: OnCloseQuery may refuse it, and then nothing happens; otherwise a modal form
  // ends its loop with mrCancel unless a result is set, and the main form ends the application.
  void Close();
  // Shows the form modally and runs a message loop until ModalResult is set (or the application
  // terminates, which gives mrCancel); returns the result. Raises EInvalidOperation when the form
  // is showing already.
  TModalResult ShowModal();
  TModalResult ModalResult() const { return modal_result_; }
  void SetModalResult(TModalResult result) { modal_result_ = result; }
  bool Modal() const { return modal_; }

  TNotifyEvent OnShow;
  TNotifyEvent OnActivate;
  TNotifyEvent OnClose;
  // Asked first by Close; a handler that sets can_close to false keeps the form as it is.
  std::function<void(TObject* sender, bool& can_close)> OnCloseQuery;
  TKeyEvent OnKeyDown;

  // The next focusable control after (or, backwards, before) `from` in tab order; null when the
  // form has none.
  TControl* FindNextControl(TControl* from, bool forward) const;
  void SelectNext(TControl* from, bool forward);
  // Moves the focus; the control that has it may refuse (its DoExit returns false).
  // Returns whether the focus is on `control` afterwards.
  bool FocusControl(TControl* control);

  // Input from the backend. Exceptions from handlers go to the default display.
  // Returns false when the key was taken (the backend then drops it).
  bool DispatchKeyDown(TControl* control, std::uint16_t key, TShiftState shift);
  void DispatchKeyUp(TControl* control, std::uint16_t key, TShiftState shift);
  // The character after the control's filter, 0 when dropped.
  char32_t DispatchKeyPress(TControl* control, char32_t key);
  void DispatchClick(TControl* control);
  void DispatchEmbeddedButton(TEdit* edit);
  // The user moved the focus (a mouse click); refused moves put it back.
  void DispatchFocus(TControl* control);
  // The window's close box.
  void DispatchClose();

  // Runs OnActivate under the rule above.
  void Activate();

  // Builds the form from the named form resource, then Created(). Raises EFormResourceError.
  void Build(const std::string& resource_name);
  bool SetProperty(const std::string& name, const TFormValue& value) override;
  bool SetEvent(const std::string& name, const TNotifyEvent& handler) override;
  // The control of that name and class, for a form class's fields after loading. Raises
  // EFormResourceError when the resource gave no such control.
  template <typename T>
  T* BindControl(const std::string& name) const {
    T* control = dynamic_cast<T*>(FindControl(name));
    if (control == nullptr) MissingControl(name);
    return control;
  }

  // The backend's object for the form; owned by the backend.
  void* Peer() const { return peer_; }
  void SetPeer(void* peer) { peer_ = peer; }

 protected:
  void BeforeDestruction() override;
  void Notification(TComponent* component, TOperation operation) override;

 private:
  friend class TApplication;
  void DialogKey(std::uint16_t key);
  // Alt with a letter or digit: the label or button whose caption marks it with "&" acts (a
  // label focuses its FocusControl, a button is clicked). True when one did.
  bool Accelerator(std::uint16_t key);
  void RunGuarded(const std::function<void()>& action);
  // Selects the text of an edit that takes the focus other than by a click.
  void SelectEntered(TControl* control);
  [[noreturn]] void MissingControl(const std::string& name) const;

  std::string caption_;
  TBorderStyle border_style_ = TBorderStyle::bsSizeable;
  TBorderIcons border_icons_ = biSystemMenu | biMinimize | biMaximize;
  TFormStyle form_style_ = TFormStyle::fsNormal;
  TPosition position_ = TPosition::poDesigned;
  int client_width_ = 0;
  int client_height_ = 0;
  TFont font_;
  bool key_preview_ = false;
  TControl* active_control_ = nullptr;  // not owned
  std::vector<TControl*> controls_;     // not owned (components of some owner)
  bool showing_ = false;
  bool shown_before_ = false;
  bool modal_ = false;
  bool activating_ = false;         // OnActivate is running
  bool focusing_by_mouse_ = false;  // DispatchFocus is moving the focus
  TModalResult modal_result_ = mrNone;
  void* peer_ = nullptr;
};

// Kinds and buttons of message boxes.
enum class TMsgDlgType { mtInformation, mtWarning, mtError, mtConfirmation, mtCustom };
enum TMsgDlgBtn : std::uint16_t {
  mbOK = 1,
  mbCancel = 2,
  mbYes = 4,
  mbNo = 8,
  mbAbort = 16,
  mbRetry = 32,
  mbIgnore = 64
};
using TMsgDlgButtons = std::uint16_t;

// One message box as the backend is asked to show it.
struct TMessageBoxRequest {
  TMsgDlgType kind = TMsgDlgType::mtInformation;
  std::string caption;
  std::string text;
  TMsgDlgButtons buttons = mbOK;
};

// The application: its title, its forms (the first created is the main form), the message loop
// and the default display of exceptions. One instance, `Application`, made by InitializeForms.
class TApplication : public TComponent {
 public:
  TApplication();

  const std::string& Title() const { return title_; }
  void SetTitle(const std::string& title) { title_ = title; }
  TForm* MainForm() const { return main_form_; }

  // Makes a form or data module owned by the application and sets the reference before its
  // OnCreate runs; the first form made becomes the main form.
  template <typename T, typename... Args>
  T* CreateForm(T*& reference, Args&&... args) {
    const std::type_info* outer = deferring_;
    deferring_ = &typeid(T);
    T* made = nullptr;
    try {
      made = new T(this, std::forward<Args>(args)...);
    } catch (...) {
      deferring_ = outer;
      throw;
    }
    deferring_ = outer;
    reference = made;
    if (main_form_ == nullptr && dynamic_cast<TForm*>(static_cast<TComponent*>(made)) != nullptr)
      main_form_ = dynamic_cast<TForm*>(static_cast<TComponent*>(made));
    RunDeferredCreate(*made);
    return made;
  }
  // For TResourceRoot::Created: whether CreateForm is making an object of this type now.
  bool Defers(const std::type_info& type) const { return deferring_ != nullptr && *deferring_ == type; }
  // Shows the main form and runs the message loop until it closes or Terminate is called.
  void Run();
  // Dispatches what has arrived (toolkit events and the UI thread's message queue) without
  // waiting.
  void ProcessMessages();
  // Waits for and dispatches at least one event (toolkit or queue).
  void HandleMessage();
  // Ends the message loop once the running handler returns.
  void Terminate() { terminated_ = true; }
  bool Terminated() const { return terminated_; }
  // Dispatches every message waiting in the UI thread's platform queue. The backends call it
  // when the queue's descriptor polls readable; ProcessMessages and the modal loops call it too.
  void DispatchThreadMessages();

  // The default display of an exception that escaped an event handler: an error box with the
  // message, after which no form is re-activated. OnException replaces it when assigned.
  void HandleException(std::exception_ptr error);
  std::function<void(const std::exception& error)> OnException;

  // Shows a modal message box and returns the button chosen. The form that was active before
  // is activated again afterwards unless `reactivate` is false.
  TModalResult ShowMessageBox(const TMessageBoxRequest& request, bool reactivate = true);

  // The program's active window: the topmost showing modal form, else the form shown last of
  // those that still show. Null when none shows.
  TForm* ActiveForm() const;

  TFormsBackend& Backend() const { return *backend_; }
  // Installs a backend (not owned; REQUIRES: it outlives its installation). Null restores the
  // headless one that InitializeForms made.
  void SetBackend(TFormsBackend* backend);

  void Beep();

  // Forms push themselves while shown modally.
  void PushModal(TForm* form) { modal_stack_.push_back(form); }
  void PopModal(TForm* form);
  void FormGone(TForm* form);
  // Forms tell the application when they appear and go.
  void FormShown(TForm* form);
  void FormHidden(TForm* form);

 protected:
  void Notification(TComponent* component, TOperation operation) override;

 private:
  std::string title_;
  TForm* main_form_ = nullptr;  // owned as a component
  bool terminated_ = false;
  std::vector<TForm*> modal_stack_;
  std::vector<TForm*> shown_;  // showing forms, the last shown last
  void RunDeferredCreate(TResourceRoot& root);

  TFormsBackend* backend_ = nullptr;
  const std::type_info* deferring_ = nullptr;  // the class CreateForm is making
  int beeps_ = 0;                              // beeps made; tests read it (forms_testing.h)

  friend struct TApplicationTesting;
};

// The application object; null outside InitializeForms .. FinalizeForms.
extern TApplication* Application;

// Makes Application with the headless backend; FinalizeForms frees it and every form it owns.
void InitializeForms();
void FinalizeForms();

// The plain box: the text with an OK button, the title as caption.
void ShowMessage(const std::string& text);
// A box of a kind with buttons; the title as caption.
TModalResult MessageDlg(const std::string& text, TMsgDlgType kind, TMsgDlgButtons buttons);
// The platform's beep; the kind is accepted and one beep sounds.
void MessageBeep(unsigned kind);

// What a backend does for the core. Thread: the UI thread.
class TFormsBackend {
 public:
  virtual ~TFormsBackend() = default;
  // The form appears at its geometry (made with its controls on first show), or goes.
  virtual void ShowForm(TForm& form) = 0;
  virtual void HideForm(TForm& form) = 0;
  // The form or a control is being freed; drop its peer.
  virtual void FormFreed(TForm& form) = 0;
  virtual void ControlFreed(TControl& control) = 0;
  virtual void ControlChanged(TControl& control, TChange what) = 0;
  virtual void FormChanged(TForm& form) = 0;
  virtual void SetFocus(TControl& control) = 0;
  // Dispatches toolkit events; with `wait`, blocks until at least one event or input on the
  // platform queue has been handled. The backend calls Application->DispatchThreadMessages when
  // the queue's descriptor polls readable.
  virtual void ProcessEvents(bool wait) = 0;
  // Shows a modal box and runs its loop (which dispatches the platform queue too); the answer.
  virtual TModalResult MessageBox(const TMessageBoxRequest& request) = 0;
  virtual void Beep() = 0;
};
