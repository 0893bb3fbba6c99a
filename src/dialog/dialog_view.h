#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tarvik {

// What the dialog logic asks of a window toolkit: the main dialog's controls by their template
// ids (dialog/dialog_template.h), its modal boxes, window timer 1, the user-interface thread and
// the process. Each toolkit's window implements it once; the logic decides what happens and the
// view only does it, so both windows behave alike.
//
// Texts are UTF-8 both ways. Every call comes on the user-interface thread, except `post`.
// Nothing here calls back into the logic from inside the call, except where said (the
// password prompt's check, and a modal box's own event loop, which may deliver posted tasks and
// timer 1 while it is open, as any modal loop of the toolkit does).
//
// The view calls the logic's handlers for what the user does (clicks, the user's own choice in a
// list, the delay edit losing its focus, the close box, Esc) and when timer 1 runs out; the
// logic's class says which.
class DialogView {
public:
    // --- Controls, by template id -----------------------------------------------------------

    // Shows or hides the control (a hidden control keeps its text, its items and its state).
    virtual void showControl(int id, bool shown) = 0;
    // An enabled control takes clicks and the focus; a disabled one is greyed.
    virtual void enableControl(int id, bool enabled) = 0;
    // The text of an edit, a button, a label, a check box or a group box, as it stands.
    virtual void setControlText(int id, const std::string& text) = 0;
    virtual std::string controlText(int id) const = 0;

    // The caption of the main window, shown literally: a "[*]" in a package's title is shown as
    // it stands, as is any other character.
    virtual void setCaption(const std::string& text) = 0;
    virtual std::string caption() const = 0;

    // A check box's tick. Setting it is no click: it calls no handler.
    virtual void setChecked(int id, bool checked) = 0;
    virtual bool checked(int id) const = 0;

    // --- Drop-down lists --------------------------------------------------------------------
    // Entries are counted from 0; -1 is "no entry" (nothing selected, nothing found). Changing a
    // list from here is no choice of the user's: it calls no handler.

    // Empties the list; nothing is selected then.
    virtual void clearList(int id) = 0;
    // Appends `text` as the last entry.
    virtual void addListItem(int id, const std::string& text) = 0;
    // Inserts `text` after every entry that does not sort after it, comparing ignoring case (a
    // sorted list's own insertion); answers the new entry's index. The selection stays on the
    // entry it was on.
    virtual int insertListItemSorted(int id, const std::string& text) = 0;
    // The list's own prefix search: the first entry whose text begins with `prefix`, ignoring
    // case, looking at the entries after `start` to the end and then from the first entry round
    // to `start` itself; a `start` outside the list searches the whole list from its first
    // entry. -1 when none does (also in an empty list).
    virtual int findListItemPrefix(int id, const std::string& prefix, int start) const = 0;
    // Selects entry `index`, or nothing for -1 or an index outside the list.
    virtual void selectListItem(int id, int index) = 0;
    virtual int selectedListItem(int id) const = 0;
    // The selected entry's text; empty when nothing is selected.
    virtual std::string selectedListText(int id) const = 0;
    virtual int listCount(int id) const = 0;

    // --- Progress bar -----------------------------------------------------------------------

    // The bar's position, 0 to 100 (the logic never passes more).
    virtual void setProgress(int id, int percent) = 0;

    // --- Modal boxes ------------------------------------------------------------------------

    // A modal message box: `text`, and `informativeText` beneath it when not empty, both plain
    // text; the application's name as its caption and an OK button. Owned by the view's topmost
    // open window (the password prompt while that is open, else the main window once it is on
    // screen; standing alone before that). Returns once the user has dismissed it.
    virtual void showMessageBox(const std::string& text, const std::string& informativeText = {}) = 0;

    enum class PromptAnswer { Accepted, Cancelled };
    // The modal password prompt, over the main window. Each time the user presses OK the view
    // calls `check` with the entry: true accepts the prompt, which closes; false leaves it open
    // for another try (the logic has shown its message by then). Cancel, Esc and the close box
    // cancel it. Returns once the prompt has closed.
    virtual PromptAnswer runPasswordPrompt(const std::function<bool(const std::string& entry)>& check) = 0;

    // The modal About box; returns once it is closed.
    virtual void showAbout() = 0;

    // --- Timer, thread, window, process ------------------------------------------------------

    // Starts window timer 1 to run out once after `interval` (0 to INT32_MAX milliseconds; the
    // logic clamps), replacing a timer already running. The view then calls the logic's onTimer.
    virtual void startTimer(std::chrono::milliseconds interval) = 0;
    // Stops timer 1 if it runs; it then does not run out.
    virtual void stopTimer() = 0;

    // Queues `task` to run later on the user-interface thread, in posting order. Any thread may
    // call it; it never blocks and never runs the task inside the call. A task still queued when
    // the window is gone is dropped.
    virtual void post(std::function<void()> task) = 0;

    // Closes the main window as its close box does: the view calls the logic's onClose on the
    // way, and the modal loop then ends with exit code 0.
    virtual void closeWindow() = 0;
    // Ends the main dialog (shown or not yet) without calling onClose; the program then ends with
    // `exitCode`. The logic has closed or never opened the links by then.
    virtual void endDialog(int exitCode) = 0;

    // Starts `executable` with exactly `arguments` (each one argument, whatever its spaces or
    // letters), through no shell and not waiting for it. False when it could not start.
    virtual bool startProgram(const std::filesystem::path& executable,
                              const std::vector<std::filesystem::path>& arguments) = 0;

protected:
    ~DialogView() = default;
};

}  // namespace tarvik
