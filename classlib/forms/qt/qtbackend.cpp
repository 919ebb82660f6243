/*
 * Puts the forms library's forms, controls and message boxes on the screen as Qt widgets, and
 * sends what the user does back to the core. State goes out through Update and ApplyForm, which
 * copy a control or form into its widget; input comes in through eventFilter and the widgets'
 * signals, which call the form's Dispatch methods. Impl holds the state both directions share: the
 * maps from widget to control and window to form, the open boxes, the scripted steps and the held
 * closes. Widgets are made at the first ShowForm, so changes before it need no work here. The
 * platform message queue is served inside Qt's event loop by a notifier and a timer, which keeps
 * it running in modal loops too.
 */
#include "classlib/forms/qt/qtbackend.h"

#include <QAbstractEventDispatcher>
#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QFrame>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSocketNotifier>
#include <QStyleHints>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QToolButton>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <xcb/xcb.h>

#include "classlib/forms/qt/qtbackend_testing.h"
#include "platform/messages.h"

namespace {

// The top-level window of a form. Its close box asks the core, which decides whether it hides.
class FormWindow : public QWidget {
 public:
  explicit FormWindow(TForm* form) : form_(form) {}
  // FormFreed deletes the window with deleteLater, so a close event can still arrive after the
  // form is gone. With the pointer cleared, such an event is ignored.
  void Forget() { form_ = nullptr; }

 protected:
  void closeEvent(QCloseEvent* event) override {
    // Ignoring the event keeps the window on the screen whatever the form answers; it goes away
    // when the core calls HideForm or FormFreed.
    event->ignore();
    if (form_ != nullptr) form_->DispatchClose();
  }

 private:
  TForm* form_;  // not owned; null once the form is freed
};

// The length is passed along, so a string with a zero byte inside is converted whole. Bytes that
// are not valid UTF-8 become replacement characters, and FromQt does not give the original bytes
// back for them.
QString ToQt(const std::string& s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

std::string FromQt(const QString& s) {
  const QByteArray bytes = s.toUtf8();
  return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

Qt::Alignment ToQt(TAlignment alignment) {
  switch (alignment) {
    case TAlignment::taRightJustify:
      return Qt::AlignRight | Qt::AlignVCenter;
    case TAlignment::taCenter:
      return Qt::AlignHCenter | Qt::AlignVCenter;
    default:
      return Qt::AlignLeft | Qt::AlignVCenter;
  }
}

TShiftState ShiftOf(Qt::KeyboardModifiers modifiers) {
  TShiftState shift = 0;
  if (modifiers & Qt::ShiftModifier) shift |= ssShift;
  if (modifiers & Qt::AltModifier) shift |= ssAlt;
  if (modifiers & Qt::ControlModifier) shift |= ssCtrl;
  return shift;
}

// The virtual key of a toolkit key, or 0 for keys the controls leave to the toolkit.
std::uint16_t VirtualKey(int key) {
  // Backtab shares VK_TAB with Tab; eventFilter adds ssShift for it, so the form can still tell
  // the two directions apart.
  switch (key) {
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
      return VK_TAB;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      return VK_RETURN;
    case Qt::Key_Escape:
      return VK_ESCAPE;
    case Qt::Key_Space:
      return VK_SPACE;
    case Qt::Key_Backspace:
      return VK_BACK;
    default:
      break;
  }
  // For letters and digits the toolkit's codes equal the virtual keys, so a cast is enough:
  // Qt::Key_A is 0x41, as is the virtual key of A. The code names the key, not the character, so a
  // and A both arrive as 0x41 and differ in the shift state.
  if ((key >= Qt::Key_A && key <= Qt::Key_Z) || (key >= Qt::Key_0 && key <= Qt::Key_9))
    return static_cast<std::uint16_t>(key);
  return 0;
}

Qt::Key QtKey(std::uint16_t key) {
  switch (key) {
    case VK_TAB:
      return Qt::Key_Tab;
    case VK_RETURN:
      return Qt::Key_Return;
    case VK_ESCAPE:
      return Qt::Key_Escape;
    case VK_SPACE:
      return Qt::Key_Space;
    case VK_BACK:
      return Qt::Key_Backspace;
    default:
      // The inverse of the cast in VirtualKey: codes of letters and digits are the same on both
      // sides and go through unchanged.
      return static_cast<Qt::Key>(key);
  }
}

// The X display's atoms of a window manager's close request (zero when not on X11).
struct CloseAtoms {
  xcb_atom_t protocols = 0;
  xcb_atom_t delete_window = 0;
};

xcb_connection_t* XConnection() {
  // The native interface is null when Qt runs on a platform other than X11, and qGuiApp is null
  // before an application exists. Callers treat a null connection as having no X display.
  auto* x11 = qGuiApp == nullptr ? nullptr : qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  return x11 == nullptr ? nullptr : x11->connection();
}

// Waits for the server's reply. The atom is created if the name is not known yet, because
// only_if_exists is 0. A failed request gives 0, which nativeEventFilter takes as a sign to do
// nothing. The reply was allocated by xcb with malloc, hence the free.
xcb_atom_t InternAtom(xcb_connection_t* connection, const char* name) {
  const xcb_intern_atom_cookie_t cookie =
      xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
  if (reply == nullptr) return 0;
  const xcb_atom_t atom = reply->atom;
  std::free(reply);
  return atom;
}

}  // namespace

// Being a QObject, it serves as the context of the connections and single-shot timers below, so
// those end with it and no callback reaches a destroyed Impl.
struct TQtBackend::Impl : public QObject, public QAbstractNativeEventFilter {
  // Null when the program had already made a QApplication; that one is used but not owned.
  std::unique_ptr<QApplication> own_app;
  CloseAtoms close_atoms;
  // Forms whose close box was used while a modal window (a box, a modal form) blocked them; the
  // toolkit drops such a close, so it is carried out here once no modal window is open.
  std::unordered_set<TForm*> held_closes;
  std::unique_ptr<QSocketNotifier> queue_notifier;
  QTimer queue_timer;  // the platform queue's timers do not wake its descriptor
  QTimer step_timer;
  std::deque<std::function<void()>> steps;
  std::unordered_map<const QObject*, TControl*> controls;  // widget -> control
  std::unordered_map<const QObject*, TForm*> forms;        // window -> form
  // The innermost box is last. The pointers are to boxes on the stack of MessageBox, valid from
  // just before exec until it returns.
  std::vector<QMessageBox*> open_boxes;
  // True while the backend itself moves the focus. eventFilter then lets FocusIn through without
  // telling the form, which otherwise would be asked about a move it ordered.
  bool setting_focus = false;

  // The window manager's close request arrives as a client message; a window that a modal window
  // blocks never hears of it from the toolkit, so it is held here.
  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (close_atoms.protocols == 0 || type != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    // The top bit marks an event sent by another client and has to be masked off before comparing.
    // A client message has code 33; sent by a window manager it arrives as 161, and 161 & 0x7F is
    // 33 again.
    if ((event->response_type & 0x7F) != XCB_CLIENT_MESSAGE) return false;
    const auto* client = static_cast<const xcb_client_message_event_t*>(message);
    if (client->format != 32 || client->type != close_atoms.protocols ||
        client->data.data32[0] != close_atoms.delete_window)
      return false;
    for (const auto& [window, form] : forms) {
      auto* widget = static_cast<const QWidget*>(window);
      // A widget has no window handle until its native window exists, so such a window cannot be
      // the one addressed.
      if (widget->windowHandle() == nullptr || widget->windowHandle()->winId() != client->window) continue;
      QWidget* modal = QApplication::activeModalWidget();
      // If no modal window is open, or the addressed window is itself the modal one, the toolkit
      // delivers the close and closeEvent handles it; holding it as well would close the form
      // twice. The set keeps one entry however often the close box is used.
      if (modal != nullptr && modal != widget) held_closes.insert(form);
      break;
    }
    // The event is never consumed, only noted; the toolkit goes on to process it as usual.
    return false;
  }

  // Carries out the held closes once no modal window is open (after the event that ended one).
  void FlushHeldClosesLater() {
    if (held_closes.empty()) return;
    // A zero timer runs the closes from the event loop, after the handler that ended the modal
    // window has returned. MessageBox and the HideForm of a modal form call this.
    QTimer::singleShot(0, this, [this] {
      // With nested modal windows the closes stay held; the end of the outer one calls this method
      // again.
      if (QApplication::activeModalWidget() != nullptr) return;
      // DispatchClose can run handlers that free forms or open a modal loop in which closes are
      // held anew, so the loop works on a copy and the set is emptied beforehand.
      std::vector<TForm*> held(held_closes.begin(), held_closes.end());
      held_closes.clear();
      for (TForm* form : held) {
        // An earlier close in this loop may have freed a later form, and FormFreed cannot remove
        // it from the local copy. The pointer is therefore compared with the live forms before it
        // is used.
        bool alive = false;
        for (const auto& [window, f] : forms) alive = alive || f == form;
        if (alive && form->Showing()) form->DispatchClose();
      }
    });
  }

  TControl* ControlOf(const QObject* widget) const {
    const auto it = controls.find(widget);
    return it == controls.end() ? nullptr : it->second;
  }
  // The casts depend on MakeWidget storing a QWidget as a control's peer and ShowForm storing a
  // FormWindow as a form's. ControlFreed, FormFreed and the destructor set the peer to null, so
  // callers test the result.
  static QWidget* WidgetOf(const TControl& control) { return static_cast<QWidget*>(control.Peer()); }
  static FormWindow* WindowOf(const TForm& form) { return static_cast<FormWindow*>(form.Peer()); }

  void DispatchQueue() {
    if (Application != nullptr) Application->DispatchThreadMessages();
    // Handling messages may have set, ended or used up a timer of the queue, so the delay is
    // worked out again.
    ArmQueueTimer();
  }

  void ArmQueueTimer() {
    const DWORD delay = GetQueueTimerDelay();
    // INFINITE means that no timer of the queue is waiting, so there is nothing to wake up for.
    if (delay == INFINITE) {
      queue_timer.stop();
    } else {
      // QTimer takes an int, so the delay is capped: 3,000,000,000 ms becomes 2,147,483,647
      // instead of turning negative. When the capped timer fires, DispatchQueue arms it again for
      // what is left.
      queue_timer.start(static_cast<int>(std::min<DWORD>(delay, 0x7FFFFFFF)));
    }
  }

  void RunStep() {
    if (steps.empty()) return;
    // The step leaves the queue before it runs. If it opens a modal loop, the RunStep called in
    // there takes the next step and not this one again.
    std::function<void()> step = std::move(steps.front());
    steps.pop_front();
    // Armed before the step runs: a step may open a modal loop, inside which the next ones run.
    if (!steps.empty()) step_timer.start(0);
    try {
      step();
    } catch (...) {
      // An exception must not pass through Qt's event loop, so it is handed to the application's
      // handler here, and the steps that follow still run.
      if (Application != nullptr) Application->HandleException(std::current_exception());
    }
    if (!steps.empty() && !step_timer.isActive()) step_timer.start(0);
  }

  // Key and focus input of a control's widget, before the widget sees it.
  bool eventFilter(QObject* watched, QEvent* event) override {
    const QEvent::Type type = event->type();
    // Other events go straight to the widget; clicks and edits are heard through its signals
    // instead.
    if (type != QEvent::KeyPress && type != QEvent::KeyRelease && type != QEvent::FocusIn) return false;
    QObject* owner = watched;
    // A combo box's line edit speaks for the combo box.
    if (ControlOf(owner) == nullptr && owner->parent() != nullptr) owner = owner->parent();
    TControl* control = ControlOf(owner);
    if (control == nullptr || control->Form() == nullptr) return false;
    TForm* form = control->Form();
    if (type == QEvent::FocusIn) {
      // Nothing to report when the backend set the focus itself or when the form already has this
      // control as its active one; the widget then handles the event as usual.
      if (setting_focus || form->ActiveControl() == control) return false;
      // When a window becomes active the toolkit focuses a widget of its own choosing; the form's
      // active control (a form resource's ActiveControl) holds instead. The widget the toolkit
      // chose must not see this event: an edit would start its caret though the keyboard is
      // elsewhere.
      TControl* active = form->ActiveControl();
      QWidget* wanted = active == nullptr ? nullptr : WidgetOf(*active);
      if (static_cast<QFocusEvent*>(event)->reason() == Qt::ActiveWindowFocusReason && wanted != nullptr) {
        setting_focus = true;
        wanted->setFocus(Qt::OtherFocusReason);
        setting_focus = false;
        return true;
      }
      // The form may refuse the move. Its ActiveControl is then still another control, and the
      // result below keeps the event from this widget so that it does not show the focus.
      form->DispatchFocus(control);
      // A move that the control with the focus refused has put the focus back already.
      return form->ActiveControl() != control;
    }
    auto* key_event = static_cast<QKeyEvent*>(event);
    const std::uint16_t key = VirtualKey(key_event->key());
    TShiftState shift = ShiftOf(key_event->modifiers());
    if (key_event->key() == Qt::Key_Backtab) shift |= ssShift;
    if (type == QEvent::KeyRelease) {
      if (key != 0) form->DispatchKeyUp(control, key, shift);
      return false;
    }
    // A false answer from DispatchKeyDown means the form has used up the key: the widget does not
    // see it and no key press follows. Keys that VirtualKey maps to 0 skip this question.
    if (key != 0 && !form->DispatchKeyDown(control, key, shift)) return true;
    // Tab, Enter and Escape belong to the form; the toolkit must not act on them again.
    if (key == VK_TAB || key == VK_RETURN || key == VK_ESCAPE) return true;
    const QString text = key_event->text();
    // Keys without text, such as the arrows, are left to the widget.
    if (text.isEmpty()) return false;
    // The first code point is taken, not the first UTF-16 unit, so a character stored as a
    // surrogate pair reaches the form as one value. Backspace is reported as VK_BACK whatever text
    // the toolkit gives it.
    const char32_t typed = key == VK_BACK ? char32_t{VK_BACK} : text.toUcs4().value(0);
    // Control characters, such as the 0x03 of Ctrl+C, are not offered as typed characters; the
    // widget gets them and carries out its own shortcut.
    if (typed < 0x20 && typed != VK_BACK) return false;
    const char32_t result = form->DispatchKeyPress(control, typed);
    // An unchanged character is left for the widget to insert. A changed one is swallowed and
    // replaced: if the form turns a into A, only A is put into the line edit. A result of 0 drops
    // the character.
    if (result == typed) return false;
    if (result != 0) {
      if (auto* line = qobject_cast<QLineEdit*>(watched)) {
        line->insert(QString::fromUcs4(&result, 1));
        UserEdited(line, FromQt(line->text()));
      }
    }
    return true;
  }

  // The line edit inside a combo box is not in the map, so its parent, the combo box, is looked up
  // in its place. If no control is found, both casts give null and nothing is told.
  void UserEdited(QObject* widget, const std::string& text) {
    QObject* owner = ControlOf(widget) != nullptr ? widget : widget->parent();
    TControl* control = ControlOf(owner);
    if (auto* edit = dynamic_cast<TEdit*>(control)) edit->UserEdited(text);
    if (auto* combo = dynamic_cast<TComboBox*>(control)) combo->UserEdited(text);
  }

  // Makes the widget for the control's type and registers it; a type not listed gets a plain
  // QWidget. The signal handlers look the control up at the time of the signal and do not capture
  // it, so a widget that outlives its control finds nothing and does nothing.
  QWidget* MakeWidget(TControl& control, QWidget* parent) {
    QWidget* widget = nullptr;
    if (auto* label = dynamic_cast<TLabel*>(&control)) {
      widget = new QLabel(ToQt(label->Caption()), parent);
    } else if (auto* button = dynamic_cast<TButton*>(&control)) {
      auto* push = new QPushButton(ToQt(button->Caption()), parent);
      push->setAutoDefault(false);
      QObject::connect(push, &QPushButton::clicked, this, [this, push] {
        TControl* c = ControlOf(push);
        // A press whose focus change the control that had the focus refused does not click.
        if (c != nullptr && c->Form() != nullptr && c->Form()->ActiveControl() == c)
          c->Form()->DispatchClick(c);
      });
      widget = push;
    } else if (dynamic_cast<TEdit*>(&control) != nullptr) {
      auto* line = new QLineEdit(parent);
      // textEdited is sent for edits by the user and not for setText, so text that Update writes
      // does not come back as if it had been typed.
      QObject::connect(line, &QLineEdit::textEdited, this,
                       [this, line](const QString& text) { UserEdited(line, FromQt(text)); });
      widget = line;
    } else if (auto* combo = dynamic_cast<TComboBox*>(&control)) {
      auto* box = new QComboBox(parent);
      box->setEditable(combo->Style() == TComboBox::TStyle::csDropDown);
      // activated reports a choice by the user, even of the item already chosen, and is not sent
      // for the setCurrentIndex calls in Update.
      QObject::connect(box, &QComboBox::activated, this, [this, box](int index) {
        if (auto* c = dynamic_cast<TComboBox*>(ControlOf(box))) c->UserSelected(index);
      });
      widget = box;
    } else if (dynamic_cast<TGauge*>(&control) != nullptr) {
      widget = new QProgressBar(parent);
    } else if (dynamic_cast<TMemo*>(&control) != nullptr) {
      auto* text = new QPlainTextEdit(parent);
      text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
      widget = text;
    } else if (dynamic_cast<TBevel*>(&control) != nullptr) {
      auto* frame = new QFrame(parent);
      frame->setFrameStyle(QFrame::Box | QFrame::Sunken);
      widget = frame;
    } else {
      widget = new QWidget(parent);
    }
    controls[widget] = &control;
    widget->installEventFilter(this);
    control.SetPeer(widget);
    if (auto* box = qobject_cast<QComboBox*>(widget); box != nullptr && box->lineEdit() != nullptr) {
      QLineEdit* line = box->lineEdit();
      // In an editable combo box this inner line edit has the keyboard, so key events go to it and
      // not to the box; without its own filter the form would not hear of them.
      line->installEventFilter(this);
      QObject::connect(line, &QLineEdit::textEdited, this,
                       [this, line](const QString& text) { UserEdited(line, FromQt(text)); });
    }
    widget->setFocusPolicy(control.IsFocusable() ? Qt::StrongFocus : Qt::NoFocus);
    // The new widget gets its first state through the same code that handles later changes. This
    // needs the peer set above, as Update returns at once without one.
    for (TChange what : {TChange::Bounds, TChange::Caption, TChange::Text, TChange::Visible, TChange::Enabled,
                         TChange::Items, TChange::Value, TChange::Lines, TChange::ReadOnly, TChange::Style})
      Update(control, what);
    return widget;
  }

  // Copies one kind of change from the control to its widget: first what the controls have in
  // common, then what belongs to the type. Without a widget it does nothing, because MakeWidget
  // reads the whole state later.
  void Update(TControl& control, TChange what) {
    QWidget* widget = WidgetOf(control);
    if (widget == nullptr) return;
    switch (what) {
      case TChange::Bounds: {
        const TRect& r = control.Bounds();
        if (auto* label = qobject_cast<QLabel*>(widget);
            label != nullptr && (r.width == 0 || r.height == 0)) {
          // A label with no width or no height takes the size of its text and keeps only its
          // position from the bounds.
          label->adjustSize();
          label->move(r.left, r.top);
        } else {
          widget->setGeometry(r.left, r.top, r.width, r.height);
        }
        break;
      }
      case TChange::Visible:
        widget->setVisible(control.Visible());
        break;
      case TChange::Enabled:
        widget->setEnabled(control.Enabled());
        break;
      default:
        break;
    }
    if (auto* label = dynamic_cast<TLabel*>(&control)) {
      auto* q = static_cast<QLabel*>(widget);
      if (what == TChange::Caption) {
        q->setText(ToQt(label->Caption()));
        // A label sized by its text has to be measured again when the text changes.
        Update(control, TChange::Bounds);
      }
      // The buddy's widget may not exist yet while the form's widgets are being made, which is why
      // ShowForm goes over the controls a second time.
      if (label->FocusControl() != nullptr && WidgetOf(*label->FocusControl()) != nullptr)
        q->setBuddy(WidgetOf(*label->FocusControl()));
    } else if (auto* button = dynamic_cast<TButton*>(&control)) {
      if (what == TChange::Caption) static_cast<QPushButton*>(widget)->setText(ToQt(button->Caption()));
    } else if (auto* edit = dynamic_cast<TEdit*>(&control)) {
      auto* line = static_cast<QLineEdit*>(widget);
      // setText moves the caret to the end and drops the selection, so it is skipped when the text
      // already agrees. After b is typed into the middle of ac, an update with the same abc leaves
      // the caret after the b.
      if (what == TChange::Text && FromQt(line->text()) != edit->Text()) line->setText(ToQt(edit->Text()));
      if (what == TChange::ReadOnly) line->setReadOnly(edit->ReadOnly());
      if (what == TChange::Selection && edit->AllSelected()) line->selectAll();
      if (what == TChange::Style) {
        // A MaxLength of 0 or less means no limit of the control's own; 32767 is the line edit's
        // default.
        line->setMaxLength(edit->MaxLength() > 0 ? edit->MaxLength() : 32767);
        // The sheet below takes the character as a number: an asterisk gives 42. Going through
        // unsigned char keeps codes above 127 positive where char is signed, so 0xB7 gives 183 and
        // not -73.
        line->setEchoMode(edit->PasswordChar() != 0 ? QLineEdit::Password : QLineEdit::Normal);
        // The edit's own password character, not the style's.
        const QString sheet =
            edit->PasswordChar() != 0
                ? QString("QLineEdit { lineedit-password-character: %1; }")
                      .arg(static_cast<int>(static_cast<unsigned char>(edit->PasswordChar())))
                : QString();
        // Setting a style sheet makes the widget work out its style again, and SetFocus updates
        // the style of each edit on the form at every move, so an unchanged sheet is left alone.
        if (line->styleSheet() != sheet) line->setStyleSheet(sheet);
        line->setAlignment(ToQt(edit->ShownAlignment()));
        UpdateEmbeddedButton(*edit, line);
      }
    } else if (auto* combo = dynamic_cast<TComboBox*>(&control)) {
      auto* box = static_cast<QComboBox*>(widget);
      if (what == TChange::Items) {
        const QString text = box->currentText();
        box->clear();
        for (int i = 0; i < combo->Items().Count(); ++i) box->addItem(ToQt(combo->Items().Strings(i)));
        // clear has dropped the current item and the box's text, so both are set again from the
        // control.
        Update(control, TChange::Text);
      }
      if (what == TChange::Text) {
        if (box->isEditable()) {
          // The index goes first because choosing an item overwrites the edit text. With ItemIndex
          // -1 and the text ab, setCurrentIndex empties the line and setEditText then writes ab.
          box->setCurrentIndex(combo->ItemIndex());
          box->setEditText(ToQt(combo->Text()));
        } else {
          box->setCurrentIndex(combo->ItemIndex());
        }
      }
      if (what == TChange::Style) box->setEditable(combo->Style() == TComboBox::TStyle::csDropDown);
    } else if (auto* gauge = dynamic_cast<TGauge*>(&control)) {
      auto* bar = static_cast<QProgressBar*>(widget);
      if (what == TChange::Value) {
        // A bar whose range is empty is the toolkit's busy indicator; an empty range here
        // means nothing done yet, shown at rest.
        if (gauge->MaxValue() > gauge->MinValue()) {
          bar->setRange(gauge->MinValue(), gauge->MaxValue());
          bar->setValue(gauge->Progress());
        } else {
          bar->setRange(0, 1);
          bar->setValue(0);
        }
        // repaint draws at once, where a normal update waits for the event loop. A handler that
        // sets the progress in a long loop thus shows each value.
        bar->repaint();
      }
    } else if (auto* memo = dynamic_cast<TMemo*>(&control)) {
      auto* text = static_cast<QPlainTextEdit*>(widget);
      if (what == TChange::Lines) {
        ShowLines(*memo, text);
        text->repaint();
      }
      if (what == TChange::ReadOnly) text->setReadOnly(memo->ReadOnly());
    }
  }

  // Shows the memo's lines. Lines added at the end are appended and the rest is not written
  // again; the caret goes to the end of the line that changed (the last one added), scrolled into
  // view, as a memo shows the line a program adds.
  static void ShowLines(const TMemo& memo, QPlainTextEdit* text) {
    // Counts how many leading lines already agree. Shown a, b and wanted a, b, c gives same = 2,
    // which is all that is shown, so only c is appended. Shown a, b, c and wanted a, x, c gives
    // same = 1, so the text is set anew and the caret goes to the end of x.
    QTextDocument* document = text->document();
    const int count = memo.Lines().Count();
    // An empty document still has one block; it shows no line.
    const int shown = document->isEmpty() ? 0 : document->blockCount();
    int same = 0;
    while (same < count && same < shown &&
           document->findBlockByNumber(same).text() == ToQt(memo.Lines().Strings(same)))
      ++same;
    if (same == count && same == shown) return;
    int changed = same;
    if (same == shown) {
      QTextCursor cursor(document);
      cursor.movePosition(QTextCursor::End);
      for (int i = same; i < count; ++i) {
        // The first line goes into the block an empty document already has; a new block there
        // would leave a blank line on top.
        if (i > 0) cursor.insertBlock();
        cursor.insertText(ToQt(memo.Lines().Strings(i)));
      }
      changed = count - 1;
    } else {
      QStringList lines;
      for (int i = 0; i < count; ++i) lines << ToQt(memo.Lines().Strings(i));
      text->setPlainText(lines.join('\n'));
    }
    if (count == 0) return;
    QTextCursor caret(document->findBlockByNumber(std::min(changed, count - 1)));
    caret.movePosition(QTextCursor::EndOfBlock);
    text->setTextCursor(caret);
    text->ensureCursorVisible();
  }

  static QToolButton* EmbeddedButtonOf(QLineEdit* line) {
    // The button is found by its object name among the line edit's direct children, so no pointer
    // to it has to be kept; the result is null until the button is first needed.
    return line->findChild<QToolButton*>("EmbeddedButton", Qt::FindDirectChildrenOnly);
  }

  void UpdateEmbeddedButton(TEdit& edit, QLineEdit* line) {
    TRect bounds;
    const bool shown = edit.EmbeddedButton(bounds);
    QToolButton* button = EmbeddedButtonOf(line);
    // The button is made when it is first shown and after that only hidden or moved.
    if (shown && button == nullptr) {
      button = new QToolButton(line);
      button->setObjectName("EmbeddedButton");
      button->setCursor(Qt::ArrowCursor);
      // A click on the button must not take the focus away from the edit it sits in.
      button->setFocusPolicy(Qt::NoFocus);
      QObject::connect(button, &QToolButton::clicked, this, [this, line] {
        auto* e = dynamic_cast<TEdit*>(ControlOf(line));
        if (e != nullptr && e->Form() != nullptr) e->Form()->DispatchEmbeddedButton(e);
      });
    }
    if (button != nullptr) {
      button->setGeometry(bounds.left, bounds.top, bounds.width, bounds.height);
      button->setVisible(shown);
    }
    // The text stays out of the part the button covers.
    const TRect area = edit.TextArea();
    // The right margin is what the text area leaves of the edit's width: a width of 100 and an
    // area of 82 give 18. An area wider than the edit gives 0, not a negative margin.
    line->setTextMargins(0, 0, std::max(0, edit.Width() - area.width), 0);
  }

  void ApplyForm(TForm& form) {
    FormWindow* window = WindowOf(form);
    window->setWindowTitle(ToQt(form.Caption()));
    QFont font(ToQt(form.Font().name == "MS Sans Serif" ? std::string("DejaVu Sans") : form.Font().name));
    // A negative height counts as its size in pixels, so -11 gives 11. Zero becomes 1, since
    // setPixelSize needs a value above 0.
    font.setPixelSize(form.Font().height < 0 ? -form.Font().height : std::max(1, form.Font().height));
    window->setFont(font);
    const bool sizeable =
        form.BorderStyle() == TBorderStyle::bsSizeable || form.BorderStyle() == TBorderStyle::bsSizeToolWin;
    if (sizeable) {
      window->resize(form.ClientWidth(), form.ClientHeight());
    } else {
      // A border that cannot be sized gets equal minimum and maximum sizes; resize alone would
      // leave the user able to drag it.
      window->setFixedSize(form.ClientWidth(), form.ClientHeight());
    }
  }
};

// The QApplication has to exist before the rest: the event dispatcher and the X connection used
// further down are obtained from it.
TQtBackend::TQtBackend(int& argc, char** argv) : impl_(std::make_unique<Impl>()) {
  if (QApplication::instance() == nullptr) impl_->own_app = std::make_unique<QApplication>(argc, argv);
  const int fd = GetQueueDescriptor();
  if (fd >= 0) {
    // Readable data on the queue's descriptor wakes the event loop, in modal loops as well, and
    // the messages are dispatched from there. Without a descriptor this connection is left out.
    impl_->queue_notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(impl_->queue_notifier.get(), &QSocketNotifier::activated, impl_.get(),
                     [impl = impl_.get()] { impl->DispatchQueue(); });
  }
  // Timers set by any handler, in any loop, are armed before the loop next sleeps.
  if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance()) {
    QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, impl_.get(),
                     [impl = impl_.get()] { impl->ArmQueueTimer(); });
  }
  // One shot at a time, because ArmQueueTimer computes the next delay afresh after each dispatch.
  impl_->queue_timer.setSingleShot(true);
  QObject::connect(&impl_->queue_timer, &QTimer::timeout, impl_.get(),
                   [impl = impl_.get()] { impl->DispatchQueue(); });
  impl_->step_timer.setSingleShot(true);
  QObject::connect(&impl_->step_timer, &QTimer::timeout, impl_.get(),
                   [impl = impl_.get()] { impl->RunStep(); });
  // Away from X11 the atoms stay 0 and no native filter is installed, so no closes are held.
  if (xcb_connection_t* connection = XConnection()) {
    impl_->close_atoms.protocols = InternAtom(connection, "WM_PROTOCOLS");
    impl_->close_atoms.delete_window = InternAtom(connection, "WM_DELETE_WINDOW");
    QCoreApplication::instance()->installNativeEventFilter(impl_.get());
  }
}

// The order matters: first nothing may call into Impl any more, then the peers are cleared and the
// windows deleted, then Impl goes, and the QApplication last, as widgets and timers must not
// outlive it.
TQtBackend::~TQtBackend() {
  if (QCoreApplication::instance() != nullptr)
    QCoreApplication::instance()->removeNativeEventFilter(impl_.get());
  impl_->held_closes.clear();
  // Controls and forms that outlive the backend keep no pointer to its widgets.
  for (auto& [widget, control] : impl_->controls) control->SetPeer(nullptr);
  impl_->controls.clear();
  for (auto& [window, form] : impl_->forms) {
    form->SetPeer(nullptr);
    // Deletes the control widgets along with the window, as they are its children. The controls
    // map is already empty, so events sent meanwhile find no control.
    delete window;
  }
  impl_->forms.clear();
  impl_->queue_notifier.reset();
  // Windows and widgets that FormFreed and ControlFreed passed to deleteLater are deleted now,
  // while the application still exists.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  impl_->step_timer.stop();
  impl_->queue_timer.stop();
  // Taken out of Impl so that Impl can be destroyed before it.
  std::unique_ptr<QApplication> app = std::move(impl_->own_app);
  impl_.reset();
  app.reset();
}

// The first call makes the window and its widgets; later calls reuse them, since HideForm only
// hides. The window flags are worked out at that first call, while modality, position and
// activation are set at each one.
void TQtBackend::ShowForm(TForm& form) {
  FormWindow* window = Impl::WindowOf(form);
  if (window == nullptr) {
    window = new FormWindow(&form);
    form.SetPeer(window);
    impl_->forms[window] = &form;
    Qt::WindowFlags flags = Qt::Window;
    if (form.BorderStyle() == TBorderStyle::bsDialog) flags = Qt::Dialog;
    if (form.BorderStyle() == TBorderStyle::bsToolWindow || form.BorderStyle() == TBorderStyle::bsSizeToolWin)
      flags = Qt::Tool;
    // CustomizeWindowHint turns off the toolkit's default set of title bar parts, so just the ones
    // named here and below are asked for.
    flags |= Qt::CustomizeWindowHint | Qt::WindowTitleHint;
    if (form.BorderIcons() & biSystemMenu) flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    // A dialog's or a tool window's border has no minimise or maximise button, whatever the
    // border icons say.
    const bool plain_border = form.BorderStyle() == TBorderStyle::bsSingle ||
                              form.BorderStyle() == TBorderStyle::bsSizeable ||
                              form.BorderStyle() == TBorderStyle::bsNone;
    if (plain_border && (form.BorderIcons() & biMinimize)) flags |= Qt::WindowMinimizeButtonHint;
    if (plain_border && (form.BorderIcons() & biMaximize)) flags |= Qt::WindowMaximizeButtonHint;
    if (form.FormStyle() == TFormStyle::fsStayOnTop) flags |= Qt::WindowStaysOnTopHint;
    window->setWindowFlags(flags);
    // Title, font and size come before the widgets, so that labels sized by their text are
    // measured in the form's font.
    impl_->ApplyForm(form);
    for (TControl* control : form.Controls()) impl_->MakeWidget(*control, window);
    // Buddies need every widget made.
    for (TControl* control : form.Controls()) impl_->Update(*control, TChange::Caption);
  }
  // Set before show, because a change of modality has no effect on a window that is already
  // visible.
  window->setWindowModality(form.Modal() ? Qt::ApplicationModal : Qt::NonModal);
  if (form.Position() == TPosition::poScreenCenter && window->screen() != nullptr) {
    const QRect screen = window->screen()->availableGeometry();
    // Centres by the client size, without the window's frame. On a free area of 1920 by 1080 the
    // centre is (959, 539), so a form of 400 by 300 is moved to (759, 389).
    window->move(screen.center() - QPoint(form.ClientWidth() / 2, form.ClientHeight() / 2));
  }
  window->show();
  window->activateWindow();
  // activateWindow asks the window system, which may take its time; this sets the toolkit's own
  // active window without waiting for it.
  QApplication::setActiveWindow(window);
}

void TQtBackend::HideForm(TForm& form) {
  if (FormWindow* window = Impl::WindowOf(form)) window->hide();
  // The end of a modal form can unblock windows whose close was held, just as the end of a box
  // can.
  if (form.Modal()) impl_->FlushHeldClosesLater();
}

void TQtBackend::FormFreed(TForm& form) {
  FormWindow* window = Impl::WindowOf(form);
  form.SetPeer(nullptr);
  if (window == nullptr) return;
  // Removed from both collections, so that a held close already waiting in its timer does not find
  // the freed form. The window itself is deleted later, as this may be called from inside one of
  // its events.
  impl_->forms.erase(window);
  impl_->held_closes.erase(&form);
  window->Forget();
  window->hide();
  window->deleteLater();
}

void TQtBackend::ControlFreed(TControl& control) {
  QWidget* widget = Impl::WidgetOf(control);
  control.SetPeer(nullptr);
  if (widget == nullptr) return;
  // The widget can live on after the control, until its window is deleted, so it is taken out of
  // the map and its filter removed before anything else can reach the freed control.
  impl_->controls.erase(widget);
  widget->removeEventFilter(impl_.get());
  // Deleted with its window, or later when the control goes alone (it may be inside one of
  // the widget's own signals now).
  if (widget->window() == widget || impl_->forms.count(widget->window()) == 0) return;
  widget->hide();
  widget->deleteLater();
}

void TQtBackend::ControlChanged(TControl& control, TChange what) {
  impl_->Update(control, what);
}

void TQtBackend::FormChanged(TForm& form) {
  if (Impl::WindowOf(form) != nullptr) impl_->ApplyForm(form);
}

void TQtBackend::SetFocus(TControl& control) {
  QWidget* widget = Impl::WidgetOf(control);
  if (widget == nullptr) return;
  // The flag covers just the setFocus call, so FocusIn events that arrive later are reported to
  // the form as usual.
  impl_->setting_focus = true;
  widget->setFocus(Qt::OtherFocusReason);
  impl_->setting_focus = false;
  // The control with the focus shows it (a button its focus frame) however the focus came
  // there; the toolkit shows it only after a Tab of its own, and forgets it on a click.
  widget->window()->setAttribute(Qt::WA_KeyboardFocusChange);
  // The edit that gains the focus and then the form's other edits have their style read again, so
  // that alignment, embedded button and text area follow the core's answers after the move.
  if (auto* edit = dynamic_cast<TEdit*>(&control)) impl_->Update(*edit, TChange::Style);
  if (control.Form() != nullptr)
    for (TControl* other : control.Form()->Controls())
      if (other != &control && dynamic_cast<TEdit*>(other) != nullptr) impl_->Update(*other, TChange::Style);
}

void TQtBackend::ProcessEvents(bool wait) {
  // The timer has to be armed before a wait, or the wait could sleep past a timer that is due in
  // the platform queue.
  impl_->ArmQueueTimer();
  QCoreApplication::processEvents(wait ? QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents
                                       : QEventLoop::AllEvents);
}

TModalResult TQtBackend::MessageBox(const TMessageBoxRequest& request) {
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  switch (request.kind) {
    case TMsgDlgType::mtInformation:
      icon = QMessageBox::Information;
      break;
    case TMsgDlgType::mtWarning:
      icon = QMessageBox::Warning;
      break;
    case TMsgDlgType::mtError:
      icon = QMessageBox::Critical;
      break;
    case TMsgDlgType::mtConfirmation:
      icon = QMessageBox::Question;
      break;
    case TMsgDlgType::mtCustom:
      break;
  }
  static const std::pair<TMsgDlgBtn, QMessageBox::StandardButton> kButtons[] = {
      {mbOK, QMessageBox::Ok},        {mbCancel, QMessageBox::Cancel}, {mbYes, QMessageBox::Yes},
      {mbNo, QMessageBox::No},        {mbAbort, QMessageBox::Abort},   {mbRetry, QMessageBox::Retry},
      {mbIgnore, QMessageBox::Ignore}};
  QMessageBox::StandardButtons buttons;
  for (const auto& [ours, theirs] : kButtons)
    if (request.buttons & ours) buttons |= theirs;
  // A request that names none of the known buttons still gets an OK button, so the user can answer
  // the box.
  if (buttons == QMessageBox::NoButton) buttons = QMessageBox::Ok;
  QMessageBox box(icon, ToQt(request.caption), ToQt(request.text), buttons);
  // Registered before exec, whose nested event loop runs the queue and the scripted steps; a step
  // in there finds the box through this entry and answers it.
  impl_->open_boxes.push_back(&box);
  impl_->ArmQueueTimer();
  const int answer = box.exec();
  impl_->open_boxes.pop_back();
  impl_->FlushHeldClosesLater();
  switch (answer) {
    case QMessageBox::Ok:
      return mrOk;
    case QMessageBox::Cancel:
      return mrCancel;
    case QMessageBox::Yes:
      return mrYes;
    case QMessageBox::No:
      return mrNo;
    case QMessageBox::Abort:
      return mrAbort;
    case QMessageBox::Retry:
      return mrRetry;
    case QMessageBox::Ignore:
      return mrIgnore;
    default:
      // Any result that is not one of the listed buttons counts as a cancel.
      return mrCancel;
  }
}

void TQtBackend::Beep() {
  QApplication::beep();
}

// The step is not run here but from the event loop, one step per timer shot. An active timer is
// left alone, as it will reach this step in its turn.
void TQtBackend::Schedule(std::function<void()> step) {
  impl_->steps.push_back(std::move(step));
  if (!impl_->step_timer.isActive()) impl_->step_timer.start(0);
}

namespace {

// The widget that takes typing now: the focus widget of the active form's window.
QWidget* TypingTarget(TForm* form) {
  if (form == nullptr || form->ActiveControl() == nullptr) return nullptr;
  auto* widget = static_cast<QWidget*>(form->ActiveControl()->Peer());
  // An editable combo box takes its typing in the inner line edit, so the keys must go there.
  if (auto* box = qobject_cast<QComboBox*>(widget); box != nullptr && box->lineEdit() != nullptr)
    return box->lineEdit();
  return widget;
}

}  // namespace

void TQtBackend::Type(const std::string& text) {
  if (BoxOpen()) return;
  const QString typed = ToQt(text);
  for (const QChar c : typed) {
    // The target is looked up for each character, since the handler of one may move the focus: if
    // the a of ab moves on to the next control, b is typed there. Typing stops when no control is
    // active.
    QWidget* target = TypingTarget(Application->ActiveForm());
    if (target == nullptr) return;
    QTest::keyClicks(target, QString(c));
  }
}

void TQtBackend::PressKey(std::uint16_t key, TShiftState shift) {
  Qt::KeyboardModifiers modifiers;
  if (shift & ssShift) modifiers |= Qt::ShiftModifier;
  if (shift & ssAlt) modifiers |= Qt::AltModifier;
  if (shift & ssCtrl) modifiers |= Qt::ControlModifier;
  if (BoxOpen()) {
    // An open box blocks the forms, so the key goes to the innermost one.
    QTest::keyClick(impl_->open_boxes.back(), QtKey(key), modifiers);
    return;
  }
  QWidget* target = TypingTarget(Application->ActiveForm());
  if (target == nullptr) return;
  // The toolkit sends Shift+Tab as Backtab.
  Qt::Key qt_key = QtKey(key);
  if (key == VK_TAB && (shift & ssShift)) qt_key = Qt::Key_Backtab;
  QTest::keyClick(target, qt_key, modifiers);
}

void TQtBackend::Click(TControl& control) {
  QWidget* widget = Impl::WidgetOf(control);
  if (widget == nullptr || BoxOpen()) return;
  // A real mouse click at the centre takes the same path as the user's: the press moves the focus,
  // which the form may refuse, and the button's clicked handler checks for that.
  QTest::mouseClick(widget, Qt::LeftButton, Qt::NoModifier, widget->rect().center());
}

void TQtBackend::Choose(TControl& combo, int index) {
  auto* box = qobject_cast<QComboBox*>(Impl::WidgetOf(combo));
  if (box == nullptr || BoxOpen() || index < 0 || index >= box->count()) return;
  // The box takes the focus as a click on it gives it; the list's own popup is left closed, as
  // an open popup would take the next click of the script for itself.
  box->setFocus(Qt::MouseFocusReason);
  // If the control that had the focus refused to give it up, the choice does not happen.
  if (combo.Form() == nullptr || combo.Form()->ActiveControl() != &combo) return;
  box->setCurrentIndex(index);
  // setCurrentIndex does not send activated, so it is sent by hand; the handler from MakeWidget
  // then passes the choice to the control.
  emit box->activated(index);
}

void TQtBackend::ClickEmbeddedButton(TControl& edit) {
  auto* line = qobject_cast<QLineEdit*>(Impl::WidgetOf(edit));
  QToolButton* button = line == nullptr ? nullptr : Impl::EmbeddedButtonOf(line);
  if (button == nullptr || !button->isVisible() || BoxOpen()) return;
  QTest::mouseClick(button, Qt::LeftButton, Qt::NoModifier, button->rect().center());
}

void TQtBackend::CloseWindow(TForm& form) {
  // close sends a close event, so the request reaches the form through closeEvent, and the core
  // decides whether the window hides.
  if (FormWindow* window = Impl::WindowOf(form); window != nullptr && !BoxOpen()) window->close();
}

void TQtBackend::AnswerBox(TModalResult result) {
  if (impl_->open_boxes.empty()) return;
  QMessageBox* box = impl_->open_boxes.back();
  // Results without a case of their own, mrOk among them, press OK. If the box does not have the
  // wanted button, button returns null and the box stays open.
  QMessageBox::StandardButton wanted = QMessageBox::Ok;
  switch (result) {
    case mrCancel:
      wanted = QMessageBox::Cancel;
      break;
    case mrYes:
      wanted = QMessageBox::Yes;
      break;
    case mrNo:
      wanted = QMessageBox::No;
      break;
    case mrAbort:
      wanted = QMessageBox::Abort;
      break;
    case mrRetry:
      wanted = QMessageBox::Retry;
      break;
    case mrIgnore:
      wanted = QMessageBox::Ignore;
      break;
    default:
      break;
  }
  if (QAbstractButton* button = box->button(wanted))
    QTest::mouseClick(button, Qt::LeftButton, Qt::NoModifier, button->rect().center());
}

bool TQtBackend::BoxOpen() {
  return !impl_->open_boxes.empty();
}

std::string TQtBackend::FocusedControlName() {
  if (BoxOpen()) return "";
  TForm* form = Application->ActiveForm();
  if (form == nullptr || Impl::WindowOf(*form) == nullptr) return "";
  // The window's own focus widget is asked, not the application's, so the answer does not depend
  // on the window being active. For an editable combo box it can be the inner line edit, whose
  // parent is the registered widget.
  QWidget* focus = Impl::WindowOf(*form)->focusWidget();
  if (focus == nullptr) return "";
  TControl* control = impl_->ControlOf(focus);
  if (control == nullptr && focus->parent() != nullptr) control = impl_->ControlOf(focus->parent());
  return control == nullptr ? "" : control->Name();
}

// ----- What tests read and do (qtbackend_testing.h)

TRect TQtBackendTesting::ShownBounds(TQtBackend& backend, TControl& control) {
  QWidget* widget = TQtBackend::Impl::WidgetOf(control);
  if (widget == nullptr) return TRect{};
  // The geometry is relative to the parent, so for a control it is in the coordinates of the
  // form's client area.
  const QRect r = widget->geometry();
  return TRect{r.x(), r.y(), r.width(), r.height()};
}

TRect TQtBackendTesting::ShownClientArea(TQtBackend& backend, TForm& form) {
  FormWindow* window = TQtBackend::Impl::WindowOf(form);
  if (window == nullptr) return TRect{};
  return TRect{0, 0, window->width(), window->height()};
}

std::string TQtBackendTesting::ShownText(TQtBackend& backend, TControl& control) {
  QWidget* widget = TQtBackend::Impl::WidgetOf(control);
  // displayText gives what is seen, so a password edit returns its password characters and not the
  // text.
  if (auto* line = qobject_cast<QLineEdit*>(widget)) return FromQt(line->displayText());
  if (auto* bar = qobject_cast<QProgressBar*>(widget)) return FromQt(bar->text());
  if (auto* box = qobject_cast<QComboBox*>(widget)) return FromQt(box->currentText());
  if (auto* label = qobject_cast<QLabel*>(widget)) return FromQt(label->text());
  if (auto* button = qobject_cast<QPushButton*>(widget)) return FromQt(button->text());
  return "";
}

std::vector<std::uint32_t> TQtBackendTesting::ShownImage(TQtBackend& backend, TControl& control) {
  QWidget* widget = TQtBackend::Impl::WidgetOf(control);
  if (widget == nullptr) return {};
  // The widget is drawn into an image, which does not depend on other windows covering it. Each
  // pixel is a 0xAARRGGBB value, in rows from top to bottom.
  const QImage image = widget->grab().toImage().convertToFormat(QImage::Format_ARGB32);
  std::vector<std::uint32_t> pixels;
  pixels.reserve(static_cast<std::size_t>(image.width()) * static_cast<std::size_t>(image.height()));
  for (int y = 0; y < image.height(); ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(image.constScanLine(y));
    pixels.insert(pixels.end(), row, row + image.width());
  }
  return pixels;
}

bool TQtBackendTesting::ShownLineInView(TQtBackend& backend, TControl& memo, int index) {
  auto* text = qobject_cast<QPlainTextEdit*>(TQtBackend::Impl::WidgetOf(memo));
  if (text == nullptr) return false;
  const QTextBlock block = text->document()->findBlockByNumber(index);
  if (!block.isValid()) return false;
  QTextCursor start(block);
  QTextCursor end(block);
  end.movePosition(QTextCursor::EndOfBlock);
  const QRect area = text->viewport()->rect();
  // Both ends of the line must lie inside the viewport, so a long wrapped line whose start has
  // scrolled away does not count as in view.
  return area.contains(text->cursorRect(start)) && area.contains(text->cursorRect(end));
}

TBorderIcons TQtBackendTesting::ShownBorderIcons(TQtBackend& backend, TForm& form) {
  FormWindow* window = TQtBackend::Impl::WindowOf(form);
  if (window == nullptr) return 0;
  const Qt::WindowFlags flags = window->windowFlags();
  TBorderIcons icons = 0;
  if (flags & Qt::WindowSystemMenuHint) icons |= biSystemMenu;
  if (flags & Qt::WindowMinimizeButtonHint) icons |= biMinimize;
  if (flags & Qt::WindowMaximizeButtonHint) icons |= biMaximize;
  return icons;
}

void TQtBackendTesting::PressKeyOnWindow(TQtBackend& backend, TForm& form, std::uint16_t key) {
  FormWindow* window = TQtBackend::Impl::WindowOf(form);
  if (window == nullptr || window->windowHandle() == nullptr) return;
  // Sends the key to the native window, not to a widget as PressKey does, so the toolkit itself
  // picks the widget that receives it.
  QTest::keyClick(window->windowHandle(), QtKey(key));
}

bool TQtBackendTesting::AskCloseThroughDisplay(TQtBackend& backend, TForm& form) {
  FormWindow* window = TQtBackend::Impl::WindowOf(form);
  xcb_connection_t* connection = XConnection();
  if (window == nullptr || window->windowHandle() == nullptr || connection == nullptr ||
      backend.impl_->close_atoms.protocols == 0)
    return false;
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = static_cast<xcb_window_t>(window->windowHandle()->winId());
  event.type = backend.impl_->close_atoms.protocols;
  event.data.data32[0] = backend.impl_->close_atoms.delete_window;
  event.data.data32[1] = XCB_CURRENT_TIME;
  // With an empty event mask the server delivers the message to the client that created the
  // window, which is this program, so it comes back through nativeEventFilter like a window
  // manager's request.
  xcb_send_event(connection, 0, event.window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
  // xcb buffers requests, so without the flush the message might not leave. True means it was
  // sent; the close itself follows when events are processed.
  xcb_flush(connection);
  return true;
}

bool TQtBackendTesting::OnXDisplay(TQtBackend& backend) {
  return XConnection() != nullptr;
}

bool TQtBackendTesting::CloseHeld(TQtBackend& backend, TForm& form) {
  return backend.impl_->held_closes.count(&form) != 0;
}

bool TQtBackendTesting::ShownActive(TQtBackend& backend, TForm& form) {
  FormWindow* window = TQtBackend::Impl::WindowOf(form);
  return window != nullptr && window->isActiveWindow();
}

void TQtBackendTesting::SteadyCaret(TQtBackend& backend) {
  // A flash time of 0 stops the caret from blinking, so that images of an edit do not depend on
  // the moment they are taken.
  QGuiApplication::styleHints()->setCursorFlashTime(0);
}

TRect TQtBackendTesting::ShownButtonBounds(TQtBackend& backend, TControl& edit) {
  auto* line = qobject_cast<QLineEdit*>(TQtBackend::Impl::WidgetOf(edit));
  QToolButton* button = line == nullptr ? nullptr : TQtBackend::Impl::EmbeddedButtonOf(line);
  // isHidden tells whether the button itself was hidden, so its bounds are also given while its
  // window is not on the screen. They are relative to the edit.
  if (button == nullptr || button->isHidden()) return TRect{};
  const QRect r = button->geometry();
  return TRect{r.x(), r.y(), r.width(), r.height()};
}

std::string TQtBackendTesting::ShownBoxText(TQtBackend& backend) {
  return backend.impl_->open_boxes.empty() ? std::string() : FromQt(backend.impl_->open_boxes.back()->text());
}
