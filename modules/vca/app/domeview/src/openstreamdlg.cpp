/*
 * openstreamdlg.cpp - the Open Stream dialog (see openstreamdlg.h).
 *
 * The texts the operator typed are copied into fixed-size fields at most 15 or 79 bytes
 * long, always NUL-terminated. The edits limit the number of characters; a text of
 * non-ASCII characters can still be longer in bytes, so the copy stops at the last whole
 * UTF-8 character that fits instead of splitting one.
 */
#include "openstreamdlg.h"

#include <QGuiApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>

#include <cstring>

#include "ui_openstreamdlg.h"

TfrmOpenStream* frmOpenStream = nullptr;

namespace {

// Copies at most nMax bytes of the UTF-8 form of sText into pDest[nMax + 1].
void CopyField(const QString& sText, char* pDest, size_t nMax)
{
    const QByteArray utf8 = sText.toUtf8();
    size_t n = std::min(static_cast<size_t>(utf8.size()), nMax);
    // Back off over continuation bytes so no character is cut in two.
    if (n < static_cast<size_t>(utf8.size()))
        while (n > 0 && (static_cast<unsigned char>(utf8[static_cast<qsizetype>(n)]) & 0xC0) == 0x80)
            --n;
    std::memcpy(pDest, utf8.constData(), n);
    std::memset(pDest + n, 0, nMax + 1 - n);
}

} // namespace

QString NotAnIntegerText(const QString& sText) {
    return "'" + sText + "' is not a valid integer value";
}

std::optional<int32_t> StrToInt(const QString& s)
{
    qsizetype i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
        ++i;
    bool bNegative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        bNegative = s[i] == '-';
        ++i;
    }
    int iBase = 10;
    if (i < s.size() && s[i] == '$') {
        iBase = 16;
        ++i;
    } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        iBase = 16;
        i += 2;
    }
    if (i >= s.size())
        return std::nullopt;
    int64_t llValue = 0;
    for (; i < s.size(); ++i) {
        const int c = s[i].unicode();
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (iBase == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (iBase == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return std::nullopt;
        llValue = llValue * iBase + d;
        if (llValue > 0xFFFFFFFFLL)
            return std::nullopt;
    }
    if (iBase == 10 && llValue > (bNegative ? 0x80000000LL : 0x7FFFFFFFLL))
        return std::nullopt;
    // A hexadecimal number fills all 32 bits ($FFFFFFFF is -1).
    const int32_t iValue = static_cast<int32_t>(static_cast<uint32_t>(llValue));
    return bNegative ? static_cast<int32_t>(0u - static_cast<uint32_t>(iValue)) : iValue;
}

TfrmOpenStream::TfrmOpenStream(QWidget* pParent)
    : QDialog(pParent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint), m_pUi(new Ui::TfrmOpenStream)
{
    m_pUi->setupUi(this);
    setFixedSize(258, 213);
    // The default password is a setting of the machine, not part of the program.
    m_pUi->edPassword->setText(qEnvironmentVariable(kStreamPasswordSetting));
    const QString sPath = qEnvironmentVariable(kStreamPathSetting);
    if (!sPath.isEmpty())
        m_pUi->edPath->setText(sPath);
    ShowModal = [this] { return exec() == QDialog::Accepted ? 1 : 2; };

}

TfrmOpenStream::~TfrmOpenStream()
{
    // Owned by the main window through Qt's parent chain: forget it when it goes.
    if (frmOpenStream == this)
        frmOpenStream = nullptr;
}

void TfrmOpenStream::showEvent(QShowEvent* e)
{
    // Centred on the desktop.
    if (QScreen* pScreen = screen() ? screen() : QGuiApplication::primaryScreen()) {
        const QRect rc = pScreen->availableGeometry();
        move(rc.center() - QPoint(width() / 2, height() / 2));
    }
    QDialog::showEvent(e);
}

bool TfrmOpenStream::RunDialog()
{
    m_sError.clear();
    m_pUi->edIPAddress->setFocus();
    if (ShowModal() != 1)
        return false;
    m_sHost = m_pUi->edIPAddress->text().trimmed();
    CopyField(m_sHost, m_szIPAddress, sizeof m_szIPAddress - 1);
    const QString sPort = m_pUi->edPort->text();
    const std::optional<int32_t> iPort = StrToInt(sPort);
    if (!iPort) {
        m_sError = NotAnIntegerText(sPort);
        return false;
    }
    m_wPort = static_cast<uint16_t>(static_cast<uint32_t>(*iPort) & 0xFFFFu);
    CopyField(m_pUi->edUserName->text(), m_szUserName, sizeof m_szUserName - 1);
    CopyField(m_pUi->edPassword->text(), m_szPassword, sizeof m_szPassword - 1);
    m_sPath = m_pUi->edPath->text().trimmed();
    return true;
}

void CreateOpenStreamDialog(QWidget* pOwner)
{
    if (!frmOpenStream)
        frmOpenStream = new TfrmOpenStream(pOwner);
}
