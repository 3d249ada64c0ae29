/*
 * Builds the window's three parts, the check rows, their fix buttons and the address probe, and
 * brings the core's answers back to them. A request to the core passes a callback that holds the
 * shared guard and not the window; the callback emits on signals_, and a queued connection runs
 * the matching slot on the GUI thread. Rows are rebuilt whole for each set of checks, and
 * fix_results_ points into them, so both are cleared together. A fix that worked starts the checks
 * over, which replaces its own row.
 */
#include "gui/diagnostics_window.h"

#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <algorithm>

#include "core/api/address.h"

namespace lumvex {

namespace {

QString qs(const std::string& text) {
  return QString::fromStdString(text);
}

// The switch has no default, so a compiler can point out a state added later; the empty string
// after it covers a value outside the enum. U+FE0F asks for the colour form of the warning sign.
QString mark_of(CheckState state) {
  switch (state) {
    case CheckState::ok:
      return QString::fromUtf8("\u2705");
    case CheckState::problem:
      return QString::fromUtf8("\u26A0\uFE0F");
    case CheckState::unknown:
      return QString::fromUtf8("\u2754");
  }
  return {};
}

QLabel* plain_label(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  // Left to itself, QLabel guesses whether a text is rich text; plain format keeps a "<" in a
  // sentence or an answer as it is.
  label->setTextFormat(Qt::PlainText);
  // A wrapped label's height depends on its width, which is why _fit_height exists.
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

}  // namespace

// signals_ is declared before guard_ in the class, so the pointer handed to the guard is already
// set.
DiagnosticsWindow::DiagnosticsWindow(Core& core, QWidget* parent)
    : QWidget(parent),
      core_(core),
      signals_(std::make_unique<DiagnosticsSignals>()),
      guard_(std::make_shared<SignalGuard<DiagnosticsSignals>>(signals_.get())) {
  // Comes before the queued connections, whose arguments Qt copies and so must know by type.
  register_metatypes();
  setWindowTitle("Can't see a device?");
  setMinimumWidth(600);
  resize(640, 480);
  auto* layout = new QVBoxLayout(this);
  auto* intro = plain_label(
      "Why other devices may not find this computer, or it them. Each check looks at this "
      "computer now.",
      this);
  layout->addWidget(intro);

  // The rows have a layout of their own, so that a rebuild puts them back between the introduction
  // and the status line.
  rows_ = new QVBoxLayout();
  layout->addLayout(rows_);
  status_ = plain_label("", this);
  status_->setObjectName("status");
  layout->addWidget(status_);

  again_ = new QPushButton("Check Again", this);
  again_->setObjectName("again");
  auto* again_row = new QHBoxLayout();
  again_row->addStretch();
  again_row->addWidget(again_);
  layout->addLayout(again_row);
  connect(again_, &QPushButton::clicked, this, &DiagnosticsWindow::run_checks);

  auto* line = new QFrame(this);
  line->setFrameShape(QFrame::HLine);
  layout->addWidget(line);
  auto* probe_title = plain_label("Probe a device: does lumvex answer at an address?", this);
  QFont bold = probe_title->font();
  bold.setBold(true);
  probe_title->setFont(bold);
  layout->addWidget(probe_title);
  auto* probe_row = new QHBoxLayout();
  host_ = new QLineEdit(this);
  host_->setObjectName("probe_host");
  host_->setPlaceholderText("192.168.1.20");
  // Starts from this computer's own configured port, as the likely one for the other device too.
  port_ = new QLineEdit(QString::number(core_.config().port), this);
  port_->setObjectName("probe_port");
  port_->setMaximumWidth(90);
  probe_ = new QPushButton("Probe", this);
  probe_->setObjectName("probe");
  probe_row->addWidget(new QLabel("Address:", this));
  probe_row->addWidget(host_, 1);
  probe_row->addWidget(new QLabel("Port:", this));
  probe_row->addWidget(port_);
  probe_row->addWidget(probe_);
  layout->addLayout(probe_row);
  probe_result_ = plain_label("", this);
  probe_result_->setObjectName("probe_result");
  layout->addWidget(probe_result_);
  layout->addStretch();
  connect(probe_, &QPushButton::clicked, this, &DiagnosticsWindow::_probe);
  connect(host_, &QLineEdit::returnPressed, this, &DiagnosticsWindow::_probe);

  connect(signals_.get(), &DiagnosticsSignals::checked, this, &DiagnosticsWindow::_show_checks,
          Qt::QueuedConnection);
  connect(signals_.get(), &DiagnosticsSignals::fixed, this, &DiagnosticsWindow::_on_fixed,
          Qt::QueuedConnection);
  connect(signals_.get(), &DiagnosticsSignals::probed, this, &DiagnosticsWindow::_on_probed,
          Qt::QueuedConnection);
  // Last, because it uses again_ and status_, and its answer needs the connections above.
  run_checks();
}

DiagnosticsWindow::~DiagnosticsWindow() {
  // Callbacks the core still holds keep the guard alive after the window; it must let go of
  // signals_ before that object is destroyed with the members.
  guard_->detach();
}

// The rows of the previous run stay on show until _show_checks replaces them; Check Again stays
// disabled until then.
void DiagnosticsWindow::run_checks() {
  assert_gui_thread();
  again_->setEnabled(false);
  status_->setText("Checking...");
  core_.run_checks([guard = guard_](const std::vector<Check>& checks) {
    guard->emit([&](DiagnosticsSignals* s) { Q_EMIT s->checked(checks); });
  });
}

void DiagnosticsWindow::_clear_rows() {
  for (QWidget* row : row_widgets_) {
    // Taking a row out of the layout does not delete it: it is still a child of the window and
    // would stay visible. Its labels and button go with it.
    rows_->removeWidget(row);
    row->deleteLater();
  }
  row_widgets_.clear();
  // These labels are children of the rows just given up, so the pointers must not outlive this
  // call.
  fix_results_.clear();
}

void DiagnosticsWindow::_show_checks(const std::vector<Check>& checks) {
  assert_gui_thread();
  _clear_rows();
  again_->setEnabled(true);
  // An unknown state is not ok either, so one check that could not tell is enough to hold back the
  // message. An empty list counts as all ok.
  const bool all_ok = std::all_of(checks.begin(), checks.end(),
                                  [](const Check& c) { return c.state == CheckState::ok; });
  status_->setText(all_ok ? "Nothing wrong was found on this computer. If a device still does not "
                            "appear, probe its address below."
                          : "");
  for (const Check& check : checks) {
    auto* row = new QFrame(this);
    row->setObjectName(QString("check_") + topic_name(check.topic));
    row->setFrameShape(QFrame::StyledPanel);
    auto* grid = new QHBoxLayout(row);
    auto* mark = new QLabel(mark_of(check.state), row);
    mark->setObjectName("mark");
    mark->setAlignment(Qt::AlignTop);
    grid->addWidget(mark);
    auto* text = new QVBoxLayout();
    auto* title = plain_label(qs(check.title), row);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    text->addWidget(title);
    auto* sentence = plain_label(qs(check.sentence), row);
    sentence->setObjectName("sentence");
    text->addWidget(sentence);
    for (const std::string& line : check.lines) {
      auto* detail = plain_label(qs(line), row);
      detail->setObjectName("line");
      text->addWidget(detail);
    }
    if (check.fix) {
      // A copy, and the click handler below keeps only the kind, because `checks` is gone by the
      // time the button is pressed.
      const Fix fix = *check.fix;
      // What the button will run, word for word, before the user presses it.
      auto* will_run = plain_label(qs(fix.label) + " will run:", row);
      text->addWidget(will_run);
      auto* command = plain_label(qs(command_text(fix)), row);
      command->setObjectName("command");
      command->setWordWrap(false);  // a command broken over lines reads as two
      command->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
      text->addWidget(command);
      auto* result = plain_label("", row);
      result->setObjectName("fix_result");
      result->hide();  // until a run has something to say
      text->addWidget(result);
      // The core's answer is passed on with the kind alone; _on_fixed finds the label to write to
      // through this entry.
      fix_results_[fix.kind] = result;
      auto* button = new QPushButton(qs(fix.label), row);
      button->setObjectName("fix");
      connect(button, &QPushButton::clicked, this, [this, button, result, kind = fix.kind] {
        // Keeps a second press from starting the same fix again; the next rebuild brings a new
        // button.
        button->setEnabled(false);
        result->setText("Running... (the system may ask for your password)");
        result->show();
        // The callback carries the kind and no widget: the rows may be rebuilt while the fix runs,
        // and button and result would then be gone.
        core_.run_fix(kind, [guard = guard_, kind](const Outcome& outcome) {
          guard->emit([&](DiagnosticsSignals* s) { Q_EMIT s->fixed(kind, outcome); });
        });
      });
      text->addWidget(button, 0, Qt::AlignLeft);
    }
    grid->addLayout(text, 1);
    rows_->addWidget(row);
    row_widgets_.push_back(row);
  }
  _fit_height();
}

// Only grows the window, at its present width: if 700 is needed at 640 by 480 it becomes 640 by
// 700, while a need of 400 changes nothing and keeps a size the user chose.
void DiagnosticsWindow::_fit_height() {
  // Wrapped sentences need the height their width gives them; a window kept at its first
  // size would cut them off.
  layout()->activate();
  const int needed =
      layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(width()) : sizeHint().height();
  if (height() < needed) resize(width(), needed);
}

void DiagnosticsWindow::_on_fixed(FixKind kind, const Outcome& outcome) {
  assert_gui_thread();
  // Looked up with find, since a rebuild may have dropped this kind in the meantime; operator[]
  // would add a null label.
  if (auto found = fix_results_.find(kind); found != fix_results_.end()) {
    found->second->setText(outcome.ok() ? QString("Done.")
                                        : "It did not work: " + qs(outcome.detail));
  }
  // A fix that worked shows at once in the checks; one that failed keeps its reason shown.
  if (outcome.ok()) run_checks();
}

// The input is checked in order, address missing, address malformed, port out of range, and the
// first problem is shown in place of a result. The button is disabled only after all three pass,
// because only an answer in _on_probed enables it again.
void DiagnosticsWindow::_probe() {
  assert_gui_thread();
  const std::string host = host_->text().trimmed().toStdString();
  if (host.empty()) {
    probe_result_->setText("Type the other device's address first");
    return;
  }
  if (const std::optional<std::string> problem = address_problem(host)) {
    probe_result_->setText(qs(*problem));
    return;
  }
  const std::optional<int> port = parse_port(port_->text().trimmed().toStdString());
  if (!port) {
    probe_result_->setText(PORT_RANGE_MESSAGE);
    return;
  }
  probe_->setEnabled(false);
  probe_result_->setText("Probing...");
  core_.probe_address(host, *port, [guard = guard_](const ProbeAnswer& answer) {
    guard->emit([&](DiagnosticsSignals* s) { Q_EMIT s->probed(answer); });
  });
}

void DiagnosticsWindow::_on_probed(const ProbeAnswer& answer) {
  assert_gui_thread();
  probe_->setEnabled(true);
  probe_result_->setText(mark_of(answer.answered ? CheckState::ok : CheckState::problem) + " " +
                         qs(answer.text));
  // The answer may wrap over more lines than the text it replaces.
  _fit_height();
}

}  // namespace lumvex
