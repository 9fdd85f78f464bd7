/*
 * openstreamdlg.h - TfrmOpenStream, the Open Stream dialog: camera address, port, user
 * name and password.
 *
 * One dialog object lives for the whole run (frmOpenStream), hidden between uses, so its
 * edits and fields keep their values from one use to the next. RunDialog shows it modally
 * and, on OK, copies the edits into the fixed-size fields that the connection options
 * point to. The password edit starts with the value of the start-up setting
 * DOMEVIEW_STREAM_PASSWORD (empty when it is not set); no password is built in.
 */
#ifndef DOMEVIEW_OPENSTREAMDLG_H
#define DOMEVIEW_OPENSTREAMDLG_H

#include <QDialog>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace Ui {
class TfrmOpenStream;
}
class QLineEdit;
class QPushButton;

// The framework's conversion error: a text that is not an integer.
class EConvertError : public std::runtime_error {
public:
    explicit EConvertError(const std::string& sMessage) : std::runtime_error(sMessage) {}
};

// Strict text-to-integer conversion: optional leading blanks, an optional sign, then
// decimal digits or a hexadecimal number ("$1F", "0x1F"), nothing after, within 32 bits.
// Throws EConvertError "'<text>' is not a valid integer value" otherwise.
int32_t StrToInt(const QString& sText);

// Name of the start-up setting that prefills the password edit.
inline constexpr const char* kStreamPasswordSetting = "DOMEVIEW_STREAM_PASSWORD";

class TfrmOpenStream : public QDialog {
    Q_OBJECT
public:
    explicit TfrmOpenStream(QWidget* pParent = nullptr);
    ~TfrmOpenStream() override;

    // Shows the dialog modally; on OK copies the edits into the fields and returns true.
    // A port that is not an integer throws EConvertError after the address was copied.
    bool RunDialog();

    // The modal run, replaceable by tests: returns the modal result (1 OK, 2 Cancel).
    std::function<int()> ShowModal;

    // Fields: NUL-terminated, within their sizes.
    char m_szIPAddress[16] = {};
    uint16_t m_wPort = 0;
    char m_szUserName[80] = {};
    char m_szPassword[80] = {};

    QLineEdit* edIPAddress;
    QLineEdit* edPort;
    QLineEdit* edUserName;
    QLineEdit* edPassword;
    QPushButton* Button1;
    QPushButton* Button2;

protected:
    void showEvent(QShowEvent* e) override;

private:
    std::unique_ptr<Ui::TfrmOpenStream> m_pUi;
};

// The program's one Open Stream dialog (created at start-up, lives for the run).
extern TfrmOpenStream* frmOpenStream;

#endif
