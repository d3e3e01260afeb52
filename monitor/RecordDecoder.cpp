#include "monitor/RecordDecoder.h"

#include "model/Convert.h"
#include "model/Formatters.h"
#include "model/SystemModel.h"
#include "protocol/Replies.h"

#include <QDateTime>
#include <bit>
#include <limits>

namespace
{

constexpr TextPool::Id NotYet = std::numeric_limits<TextPool::Id>::max();

// StrToInt of a run of digits without making a QString of every field: the
// run converts exactly when its value fits a 32-bit signed integer, and only
// then is StrToInt asked, for its error.
std::optional<qint32> toInt(QStringView digits, std::optional<Error>& error)
{
    qint64 value = 0;
    for (QChar c : digits) {
        value = value * 10 + (c.unicode() - u'0');
        if (value > std::numeric_limits<qint32>::max()) {
            try {
                return StrToInt(digits.toString());
            } catch (const Error& e) {
                if (!error)
                    error = e;
                return std::nullopt;
            }
        }
    }
    return qint32(value);
}

void append(std::u16string& out, QStringView text)
{
    out.append(reinterpret_cast<const char16_t*>(text.utf16()), size_t(text.size()));
}

void appendNumber(std::u16string& out, qint64 n)
{
    append(out, QString::number(n));
}

// The rule of TwoDigits, written into the text being built.
void appendTwoDigits(std::u16string& out, QStringView text)
{
    if (text.size() < 2)
        out += u'0';
    append(out, text);
}

int twoDigitValue(QStringView digits)
{
    int v = 0;
    for (QChar c : digits)
        v = v * 10 + (c.unicode() - u'0');
    return v;
}

size_t memoSlot(quint64 key, size_t bits)
{
    return size_t((key * 0x9E3779B97F4A7C15ull) >> (64 - bits));
}

// A date or time field of a record for the archive, held at the field's limit.
qint32 fieldValue(QStringView digits)
{
    qint32 v = 0;
    for (QChar c : digits) {
        v = v * 10 + (c.unicode() - u'0');
        if (v > MeasuredRecord::FieldLimit)
            return MeasuredRecord::FieldLimit;
    }
    return v;
}

// True where a run of ten digits or more, which might not convert, is in the
// records. Any ten places in a row hold one whose index is a multiple of ten,
// so only those are looked at, and the run measured around a digit found there.
bool hasLongDigitRun(QStringView text)
{
    constexpr qsizetype Long = 10; // any run of up to nine digits converts
    const auto digit = [&](qsizetype i) { return unsigned(text[i].unicode()) - u'0' <= 9u; };
    for (qsizetype at = 0; at < text.size(); at += Long) {
        if (!digit(at))
            continue;
        qsizetype first = at, last = at;
        while (first > 0 && digit(first - 1))
            --first;
        while (last + 1 < text.size() && digit(last + 1) && last + 1 - first < Long)
            ++last;
        if (last + 1 - first >= Long)
            return true;
    }
    return false;
}

constexpr size_t NumberTextsStart = 1024;
constexpr size_t NumberTextsLimit = size_t(1) << 17;

} // namespace

RecordDecoder::NumberTexts::NumberTexts() : slots_(NumberTextsStart) {}

void RecordDecoder::NumberTexts::Clear()
{
    slots_.assign(NumberTextsStart, Slot{});
    count_ = 0;
}

template <typename Make> TextPool::Id RecordDecoder::NumberTexts::Get(quint64 key, Make make)
{
    const size_t mask = slots_.size() - 1;
    for (size_t s = memoSlot(key, size_t(std::countr_zero(slots_.size())));; s = (s + 1) & mask) {
        Slot& slot = slots_[s];
        if (slot.idPlusOne != 0 && slot.key == key)
            return slot.idPlusOne - 1;
        if (slot.idPlusOne == 0) {
            const TextPool::Id id = make();
            if (count_ >= NumberTextsLimit)
                Clear();
            insert(key, id);
            return id;
        }
    }
}

void RecordDecoder::NumberTexts::insert(quint64 key, TextPool::Id id)
{
    const size_t mask = slots_.size() - 1;
    size_t s = memoSlot(key, size_t(std::countr_zero(slots_.size())));
    while (slots_[s].idPlusOne != 0)
        s = (s + 1) & mask;
    slots_[s] = {key, id + 1};
    if (++count_ * 2 > slots_.size())
        grow();
}

void RecordDecoder::NumberTexts::grow()
{
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    count_ = 0;
    for (const Slot& slot : old)
        if (slot.idPlusOne != 0)
            insert(slot.key, slot.idPlusOne - 1);
}

RecordDecoder::RecordDecoder(SystemModel& model, RecordList& list)
    : model_(model), list_(list), batch_(list), zero_(NotYet)
{
    sensors_.fill(NotYet);
}

void RecordDecoder::startReply()
{
    const QChar separator = DecimalSeparator();
    if (separator != separator_) {
        separator_ = separator;
        values_.Clear();
        currents_.Clear();
    }
    units_.fill(NotYet);
}

RecordDecoder::Outcome RecordDecoder::TakeApart(QStringView reply)
{
    return TakeRecords(TakeHeader(reply));
}

RecordDecoder::Header RecordDecoder::TakeHeader(QStringView reply)
{
    Header header;
    header.parts = SplitRecordReply(reply);
    if (!header.parts)
        return header;
    readHeader(header.parts->header);
    // A sink's Store may throw; the pipeline's Submit does not.
    header.mayFail = (sink_ && !pipeline_) || hasLongDigitRun(header.parts->records);
    return header;
}

RecordDecoder::Outcome RecordDecoder::TakeRecords(const Header& header)
{
    Outcome outcome;
    const std::optional<RecordReply>& parts = header.parts;
    if (!parts)
        return outcome;
    startReply();
    const bool keeps = sink_ || pipeline_;
    if (keeps) {
        records_.clear();
        held_.clear();
        // A reply's records go on with the next reply's in a vector of their
        // own: made at the size the last one had, it grows no more.
        records_.reserve(lastRecords_);
        held_.reserve(lastRecords_);
        receivedMs_ = QDateTime::currentMSecsSinceEpoch();
    }
    RecordList::Batch& batch = batch_;
    const QStringView records = parts->records;
    RecordFields fields;
    for (qsizetype pos = 0;;) {
        const qsizetype comma = records.indexOf(u',', pos);
        if (comma < 0)
            break;
        // A piece that is no record, or whose numbers do not convert, is
        // passed over so that the records after it are still listed.
        if (MatchRecord(records, pos, comma, fields))
            addRecord(fields, batch, outcome.error);
        pos = comma + 1;
    }
    outcome.recordsTaken = keeps ? int(held_.size()) : batch.Size();
    if (keeps)
        lastRecords_ = std::max(held_.size(), size_t(16));
    if (pipeline_) {
        if (held_.empty())
            return outcome;
        // Listed once kept: a row the list shows is in the archive.
        pipeline_->Submit(std::move(records_),
                          [&list = list_, onlyNew = listOnlyNew_,
                           listed = std::weak_ptr<Listed>(listed_),
                           rows = std::move(held_)](const std::vector<char>& isNew) {
                              const std::shared_ptr<Listed> tell = listed.lock();
                              listKept(list, onlyNew, rows, isNew, tell.get());
                          });
        records_ = {};
        held_ = {};
        return outcome;
    }
    if (sink_) {
        // Kept before they are shown: a record the list shows is in the archive.
        sink_->Store(records_, listOnlyNew_ ? &isNew_ : nullptr);
        for (size_t i = 0; i < held_.size(); ++i)
            if (!listOnlyNew_ || isNew_[i])
                batch.Add(batch.NextRow() + 1, held_[i]);
    }
    outcome.rowsAppended = batch.Size();
    list_.Append(batch);
    return outcome;
}

void RecordDecoder::SetPipeline(RecordPipeline* pipeline, bool listOnlyNew,
                                std::function<void(int rows)> listed)
{
    pipeline_ = pipeline;
    listOnlyNew_ = listOnlyNew;
    listed_ = std::make_shared<Listed>(std::move(listed));
}

// The list outlives every reply in a pipeline: the pipeline goes first.
void RecordDecoder::listKept(RecordList& list, bool onlyNew,
                             const std::vector<RecordList::TextIds>& rows,
                             const std::vector<char>& isNew, const Listed* listed)
{
    RecordList::Batch batch(list);
    for (size_t i = 0; i < rows.size(); ++i)
        if (!onlyNew || i >= isNew.size() || isNew[i])
            batch.Add(batch.NextRow() + 1, rows[i]);
    const int appended = batch.Size();
    list.Append(batch);
    if (listed && *listed)
        (*listed)(appended);
}

// The header may name another module than the one asked; a module number the
// tables have no entry for leaves every LastRecord as it is.
void RecordDecoder::readHeader(QStringView header)
{
    const std::optional<RecordHeader> parsed = ParseRecordHeader(header);
    if (!parsed)
        return;
    const qint32 module = parsed->Module();
    if (!IsModule(module))
        return;
    model_.LastRecord[size_t(module)] = parsed->Newest();
}

void RecordDecoder::addRecord(const Fields& f, RecordList::Batch& batch,
                              std::optional<Error>& error)
{
    std::array<qint32, 4> n{};
    for (size_t i = 0; i < n.size(); ++i) {
        const auto value = toInt(f[i], error);
        if (!value)
            return;
        n[i] = *value;
    }
    const qint64 reading = qint64(n[0]) * 256 + n[1];
    const qint32 module = n[2] / 8;
    const int channel = n[2] % 8;

    RecordList::TextIds ids{};
    double scaled = std::numeric_limits<double>::quiet_NaN();
    ids[0] = dateId(n[3], f[4], batch);
    ids[1] = timeId(f, batch);
    ids[2] = sensorId(n[2], batch);
    if (channel >= AnalogCount) {
        if (zero_ == NotYet)
            zero_ = batch.Intern(u"0");
        ids[3] = zero_;
        scaled = 0;
    } else {
        // A module beyond the tables has no thresholds and no unit: its record
        // is listed with the loop current only.
        if (IsModule(module)) {
            const double low = model_.LowThreshold[module][channel];
            const double high = model_.HighThreshold[module][channel];
            scaled = ScaledValue(low, high, double(reading));
            ids[3] = valueId(scaled, batch);
            ids[4] = unitId(module, channel, batch);
        }
        ids[5] = currentId(reading, batch);
    }
    if (sink_ || pipeline_) {
        records_.push_back({n[2], n[3], fieldValue(f[4]), fieldValue(f[5]), fieldValue(f[6]),
                            fieldValue(f[7]), reading, sharedText(ids[3]), sharedText(ids[4]),
                            sharedText(ids[5]), receivedMs_, scaled});
        held_.push_back(ids);
        return;
    }
    batch.Add(batch.NextRow() + 1, ids);
}

const QString& RecordDecoder::sharedText(TextPool::Id id)
{
    if (id >= sharedTexts_.size())
        sharedTexts_.resize(std::max(size_t(id) + 1, size_t(list_.Pool().Size())));
    QString& text = sharedTexts_[id];
    // An empty text may stay null and be made again each time: that is free.
    if (text.isNull())
        text = list_.Pool().Text(id).toString();
    return text;
}

TextPool::Id RecordDecoder::dateId(qint32 f4, QStringView day, RecordList::Batch& batch)
{
    if (f4 == lastF4_ && day == QStringView(lastDay_))
        return lastDate_;
    text_.clear();
    appendTwoDigits(text_, QString::number(f4 / 16));
    text_ += u'-';
    appendTwoDigits(text_, QString::number(f4 % 16));
    text_ += u'-';
    appendTwoDigits(text_, day);
    lastF4_ = f4;
    lastDay_.assign(reinterpret_cast<const char16_t*>(day.utf16()), size_t(day.size()));
    lastDate_ = batch.Intern(text_);
    return lastDate_;
}

// Fields of one or two digits make the same text whether or not a "0" came in
// front, so a time of the day is made into text once.
TextPool::Id RecordDecoder::timeId(const Fields& f, RecordList::Batch& batch)
{
    TextPool::Id* known = nullptr;
    if (f[5].size() <= 2 && f[6].size() <= 2 && f[7].size() <= 2) {
        const int h = twoDigitValue(f[5]), m = twoDigitValue(f[6]), s = twoDigitValue(f[7]);
        if (h < 24 && m < 60 && s < 60) {
            std::unique_ptr<HourTimes>& hour = timesOfDay_[size_t(h)];
            if (!hour) {
                hour = std::make_unique<HourTimes>();
                hour->fill(NotYet);
            }
            known = &(*hour)[size_t(m) * 60 + size_t(s)];
            if (*known != NotYet)
                return *known;
        }
    }
    text_.clear();
    appendTwoDigits(text_, f[5]);
    text_ += u':';
    appendTwoDigits(text_, f[6]);
    text_ += u':';
    appendTwoDigits(text_, f[7]);
    const TextPool::Id id = batch.Intern(text_);
    if (known)
        *known = id;
    return id;
}

TextPool::Id RecordDecoder::sensorId(qint32 f3, RecordList::Batch& batch)
{
    const bool memo = size_t(f3) < sensors_.size();
    if (memo && sensors_[size_t(f3)] != NotYet)
        return sensors_[size_t(f3)];
    const qint32 module = f3 / 8;
    text_.clear();
    if (module == 0) {
        text_ += u"Master ";
    } else {
        text_ += u"Slave ";
        appendNumber(text_, module);
        text_ += u' ';
    }
    append(text_, ChannelNames[size_t(f3 % 8)]);
    const TextPool::Id id = batch.Intern(text_);
    if (memo)
        sensors_[size_t(f3)] = id;
    return id;
}

TextPool::Id RecordDecoder::unitId(int module, int channel, RecordList::Batch& batch)
{
    TextPool::Id& id = units_[size_t(module) * AnalogCount + size_t(channel)];
    if (id == NotYet)
        id = batch.Intern(model_.ChannelUnit[module][channel]);
    return id;
}

TextPool::Id RecordDecoder::valueId(double value, RecordList::Batch& batch)
{
    return values_.Get(std::bit_cast<quint64>(value), [&] {
        text_.clear();
        AppendFixedText(text_, value, 4, 3, separator_);
        return batch.Intern(text_);
    });
}

TextPool::Id RecordDecoder::currentId(qint64 reading, RecordList::Batch& batch)
{
    return currents_.Get(quint64(reading), [&] {
        text_.clear();
        AppendFixedText(text_, double(reading) / 100, 4, 2, separator_);
        return batch.Intern(text_);
    });
}
