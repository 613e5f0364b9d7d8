// The one decision on a unit: revisions as versions, then what is offered.

#include "DeviceRecord.h"
#include "workflow/Judgement.h"

#include <QtTest>

// Registering both enums as metatypes lets them serve as QTest data columns;
// addColumn<Judgement::Order> and the QFETCH of a verdict need this.
Q_DECLARE_METATYPE(Judgement::Order)
Q_DECLARE_METATYPE(Judgement::Verdict)

class tst_Judgement : public QObject {
    Q_OBJECT

private slots:
    // Data-driven pair: each row gives a unit revision, the carried revision and the order
    // expected from comparing the first against the second.
    void compare_revisions_data();
    void compare_revisions();
    void judge_data();
    void judge();
    void judge_unfinished_data();
    void judge_unfinished();
};

// Together the rows fix the version order: dotted parts compare by numeric value, missing parts
// count as zero, a leading v and leading zeros are ignored, and a pre-release sorts below its
// release. Anything either side cannot fully parse yields unknown rather than a guess.
void tst_Judgement::compare_revisions_data() {
    QTest::addColumn<QString>("unit");
    QTest::addColumn<QString>("carried");
    QTest::addColumn<Judgement::Order>("order");
    using O = Judgement::Order;
    // Compared as text, "9" would beat "1" and the unit would look newer; by value, minor 9 is
    // below 10, so the unit is older.
    QTest::newRow("numbers, not text") << "2.9.1"
                                       << "2.10.0" << O::older;
    QTest::newRow("newer minor") << "2.10.0"
                                 << "2.9.1" << O::newer;
    QTest::newRow("equal") << "2.4.0"
                           << "2.4.0" << O::same;
    QTest::newRow("missing parts are zero") << "2.4"
                                            << "2.4.0" << O::same;
    // With the v ignored this is 2.4.1 against 2.4.0, and patch 1 > 0 gives newer.
    QTest::newRow("leading v") << "v2.4.1"
                               << "2.4.0" << O::newer;
    QTest::newRow("leading zeros") << "2.04.0"
                                   << "2.4.0" << O::same;
    QTest::newRow("release after its pre-release") << "3.0.0"
                                                   << "3.0.0-rc1" << O::newer;
    QTest::newRow("pre-release before its release") << "3.0.0-rc1"
                                                    << "3.0.0" << O::older;
    // Pre-release parts compare by value, so 10 > 9 gives newer, where a text comparison would put
    // "10" first.
    QTest::newRow("pre-release numbers by value") << "3.0.0-rc.10"
                                                  << "3.0.0-rc.9" << O::newer;
    // A numeric pre-release part sorts below a word, so "1" comes before "rc".
    QTest::newRow("pre-release numbers below words") << "3.0.0-1"
                                                     << "3.0.0-rc" << O::older;
    // With "rc.1" the same in both, the longer list of parts sorts later.
    QTest::newRow("pre-release longer list later") << "3.0.0-rc.1.1"
                                                   << "3.0.0-rc.1" << O::newer;
    // Patch 1 > 0 decides before the pre-release tag is consulted, so the rc of the next patch is
    // still newer.
    QTest::newRow("pre-release below the next patch") << "3.0.1-rc1"
                                                      << "3.0.0" << O::newer;
    // Each of the following rows makes one side unparsable, and every one of them expects unknown.
    QTest::newRow("empty") << ""
                           << "2.4.0" << O::unknown;
    QTest::newRow("words") << "beta"
                           << "2.4.0" << O::unknown;
    QTest::newRow("trailing junk") << "2.4.0 (lab)"
                                   << "2.4.0" << O::unknown;
    QTest::newRow("empty part") << "2..4"
                                << "2.4.0" << O::unknown;
    QTest::newRow("carried unparsable") << "2.4.0"
                                        << "n/a" << O::unknown;
    // An eleven-digit part is refused as a number, so the result is unknown rather than a wrapped
    // value.
    QTest::newRow("part too long to be a number") << "2.4.12345678901"
                                                  << "2.4.0" << O::unknown;
}

void tst_Judgement::compare_revisions() {
    QFETCH(QString, unit);
    QFETCH(QString, carried);
    QFETCH(Judgement::Order, order);
    // The unit comes first, so "older" means the unit's revision is below the carried one.
    QCOMPARE(Judgement::compare_revisions(unit, carried), order);
}

// Each row gives a record, whether the build is a service build, and the expected verdict with its
// three flags; judge() compares every record against VOSK at "3.0.0".
void tst_Judgement::judge_data() {
    QTest::addColumn<DFU::DeviceInfo>("info");
    QTest::addColumn<bool>("service");
    QTest::addColumn<Judgement::Verdict>("verdict");
    QTest::addColumn<bool>("offer");
    QTest::addColumn<bool>("confirm");
    QTest::addColumn<bool>("verify");
    using V = Judgement::Verdict;
    // A record with its first flag set is judged blank_OTP, and outside a service build nothing is
    // offered.
    QTest::newRow("blank OTP") << device_record(true, true, Device::invalid, {}) << false << V::blank_OTP
                               << false << false << false;
    // Only the service build offers a blank unit, and even then it asks for no confirmation.
    QTest::newRow("blank OTP, service build")
        << device_record(true, true, Device::invalid, {}) << true << V::blank_OTP << true << false << false;
    // A record whose second flag is clear is unreadable, even with the desired type and a service
    // build.
    QTest::newRow("unread record") << device_record(false, false, Device::VOSK, {}) << true << V::unreadable
                                   << false << false << false;
    QTest::newRow("other product") << device_record(false, true, Device::HURM, QStringLiteral("1.0.0"))
                                   << true << V::other_product << false << false << false;
    // An unknown type counts as another product, the same as a known foreign one.
    QTest::newRow("unknown product") << device_record(false, true, Device::unknown, QStringLiteral("2.0.0"))
                                     << false << V::other_product << false << false << false;
    QTest::newRow("older") << device_record(false, true, Device::VOSK, QStringLiteral("2.9.1")) << false
                           << V::upgrade << true << false << false;
    // A newer unit (3.0.1 against 3.0.0) is still offered, but as a downgrade that needs
    // confirmation.
    QTest::newRow("newer") << device_record(false, true, Device::VOSK, QStringLiteral("3.0.1")) << false
                           << V::downgrade << true << true << false;
    // An unparsable or absent revision is offered without confirmation, since no order can be
    // established.
    QTest::newRow("unknown revision") << device_record(false, true, Device::VOSK, QStringLiteral("lab build"))
                                      << false << V::unknown_revision << true << false << false;
    QTest::newRow("no revision") << device_record(false, true, Device::VOSK, {}) << false
                                 << V::unknown_revision << true << false << false;
    // Only the same revision turns the offer into a verification.
    QTest::newRow("same") << device_record(false, true, Device::VOSK, QStringLiteral("3.0.0")) << false
                          << V::same_revision << false << false << true;
}

void tst_Judgement::judge() {
    QFETCH(DFU::DeviceInfo, info);
    QFETCH(bool, service);
    QFETCH(Judgement::Verdict, verdict);
    QFETCH(bool, offer);
    QFETCH(bool, confirm);
    QFETCH(bool, verify);
    const Judgement::Judgement judgement =
        Judgement::judge(info, Device::VOSK, QStringLiteral("3.0.0"), service);
    // Both verdicts pass through to_QString, so QCOMPARE compares and reports them as text.
    QCOMPARE(Judgement::to_QString(judgement.verdict), Judgement::to_QString(verdict));
    QCOMPARE(judgement.offer, offer);
    QCOMPARE(judgement.needs_confirmation, confirm);
    QCOMPARE(judgement.verify, verify);
}

// A unit whose last upgrade did not finish is offered at once, whatever its flash says now; the rules
// about the unit itself still come first.
void tst_Judgement::judge_unfinished_data() {
    QTest::addColumn<DFU::DeviceInfo>("info");
    QTest::addColumn<Judgement::Verdict>("verdict");
    QTest::addColumn<bool>("offer");
    using V = Judgement::Verdict;
    // With no revision at all, the unfinished flag alone leads to an offer.
    QTest::newRow("flash erased") << device_record(false, true, Device::VOSK, {}) << V::interrupted << true;
    // A same-revision unit would normally be verified first; an unfinished upgrade skips the
    // read-back.
    QTest::newRow("same revision: no read-back first")
        << device_record(false, true, Device::VOSK, QStringLiteral("3.0.0")) << V::interrupted << true;
    // A newer unit would normally need confirmation; here it is offered without it.
    QTest::newRow("newer: no confirmation")
        << device_record(false, true, Device::VOSK, QStringLiteral("3.0.1")) << V::interrupted << true;
    // The product, blank-OTP and readability checks come before the unfinished flag, so these rows
    // keep their usual verdicts and nothing is offered.
    QTest::newRow("other product") << device_record(false, true, Device::HURM, QStringLiteral("1.0.0"))
                                   << V::other_product << false;
    QTest::newRow("blank OTP") << device_record(true, true, Device::invalid, {}) << V::blank_OTP << false;
    QTest::newRow("unread record") << device_record(false, false, Device::VOSK, {}) << V::unreadable << false;
}

void tst_Judgement::judge_unfinished() {
    QFETCH(DFU::DeviceInfo, info);
    QFETCH(Judgement::Verdict, verdict);
    QFETCH(bool, offer);
    const Judgement::Judgement judgement =
        Judgement::judge(info, Device::VOSK, QStringLiteral("3.0.0"), false, true);
    QCOMPARE(Judgement::to_QString(judgement.verdict), Judgement::to_QString(verdict));
    QCOMPARE(judgement.offer, offer);
    // Every row expects neither confirmation nor verification, whatever its verdict.
    QCOMPARE(judgement.needs_confirmation, false);
    QCOMPARE(judgement.verify, false);
}

// Runs the tests under a QCoreApplication, so no GUI is needed.
QTEST_GUILESS_MAIN(tst_Judgement)
#include "tst_judgement.moc"
