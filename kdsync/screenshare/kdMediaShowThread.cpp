#include "kdMediaShowThread.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "ArrowCursor.h"
#include "MediaLog.h"
#include "X11ScreenSource.h"

namespace {

int64_t monotonicMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// FFmpeg's RTSP output speaks only "rtsp://" addresses; the push base may name the stream
// protocol instead ("rtp://"), which means the same server.
std::string rtspAddress(const std::string& address) {
    const std::string rtp = "rtp://";
    if (address.compare(0, rtp.size(), rtp) == 0)
        return "rtsp://" + address.substr(rtp.size());
    return address;
}

}  // namespace

struct kdMediaShowThread::Stream {
    std::unique_ptr<ScreenSource> source;
    AVCodecContext* encoder = nullptr;
    AVFormatContext* output = nullptr;
    AVStream* stream = nullptr;
    AVFrame* picture = nullptr;  // one YUV 4:2:0 picture of the encoder's size, reused
    AVPacket* packet = nullptr;
    SwsContext* scaler = nullptr;
    bool headerWritten = false;
    int64_t lastPts = -1;
    int64_t frames = 0;

    ~Stream() {
        sws_freeContext(scaler);
        av_packet_free(&packet);
        av_frame_free(&picture);
        avcodec_free_context(&encoder);
        if (output) {
            if (!(output->oformat->flags & AVFMT_NOFILE))
                avio_closep(&output->pb);
            avformat_free_context(output);
        }
    }
};

kdMediaShowThread::kdMediaShowThread(ScreenSourceFactory sources, QObject* parent)
    : QObject(parent), m_sources(sources ? std::move(sources) : x11ScreenSourceFactory()) {
    static std::once_flag networkInit;
    std::call_once(networkInit, [] { avformat_network_init(); });
    medialog::installFfmpegLogMask();
}

kdMediaShowThread::~kdMediaShowThread() = default;

kdMediaShowThread* kdMediaShowThread::startInThread(QThread& thread, ScreenSourceFactory sources) {
    auto* worker = new kdMediaShowThread(std::move(sources));
    worker->moveToThread(&thread);
    QObject::connect(&thread, &QThread::finished, worker, &QObject::deleteLater);
    thread.start();
    return worker;
}

bool kdMediaShowThread::endThread(QThread& thread, kdMediaShowThread* worker) {
    worker->setRunning(false);
    thread.quit();
    // The stream closes within a frame; a server that does not answer is cut off by the bound.
    return thread.wait(10000);
}

QString kdMediaShowThread::failureText() {
    return QStringLiteral("无法成功连接云演示服务，请重试");
}

void kdMediaShowThread::setUrl(const QString& address) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_address = address.toStdString();
}

void kdMediaShowThread::setRunning(bool running) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_running = running;
    }
    m_runningChanged.notify_all();
}

bool kdMediaShowThread::waitRunning(int64_t deadlineMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs - monotonicMs());
    m_runningChanged.wait_until(lock, deadline, [this] { return !m_running; });
    return m_running;
}

int kdMediaShowThread::interruptCallback(void* self) {
    // Only the opening is cut short: the trailer and TEARDOWN of a stopped stream must still go out.
    auto* t = static_cast<kdMediaShowThread*>(self);
    return t->m_opening && !t->m_running ? 1 : 0;
}

void kdMediaShowThread::start() {
    Stream s;
    m_opening = true;
    const bool opened = openStream(s);
    m_opening = false;
    if (!opened) {
        closeStream(s);
        emit mediaShowReturnSignal(kOpenFailed, failureText());
        return;
    }
    emit mediaTransferStartedSignal();
    const bool grabsWorked = captureLoop(s, 10);
    closeStream(s);
    if (!grabsWorked) {
        setRunning(false);
        emit mediaShowReturnSignal(kGrabFailed, failureText());
    }
}

bool kdMediaShowThread::openStream(Stream& s) {
    std::string address;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        address = rtspAddress(m_address);
    }
    s.source = m_sources();
    int width = 0;
    int height = 0;
    if (!s.source || !s.source->size(width, height)) {
        std::fputs("Could not read the screen\n", stderr);
        return false;
    }
    // 4:2:0 pictures have even sizes.
    width &= ~1;
    height &= ~1;
    if (width < 2 || height < 2)
        return false;

    if (avformat_alloc_output_context2(&s.output, nullptr, "rtsp", address.c_str()) < 0 || !s.output)
        return false;
    s.output->interrupt_callback.callback = &kdMediaShowThread::interruptCallback;
    s.output->interrupt_callback.opaque = this;
    s.stream = avformat_new_stream(s.output, nullptr);
    if (!s.stream)
        return false;
    s.stream->id = static_cast<int>(s.output->nb_streams) - 1;
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_H264);
    if (!codec)
        return false;
    s.encoder = avcodec_alloc_context3(codec);
    if (!s.encoder)
        return false;
    s.encoder->codec_type = AVMEDIA_TYPE_VIDEO;
    s.encoder->codec_id = AV_CODEC_ID_H264;
    s.encoder->pix_fmt = AV_PIX_FMT_YUV420P;
    s.encoder->gop_size = 10;
    s.encoder->width = width;
    s.encoder->height = height;
    s.encoder->bit_rate = static_cast<int64_t>(width) * height * 4;
    s.encoder->time_base = AVRational{1, 10};
    s.encoder->framerate = AVRational{10, 1};
    if (s.output->oformat->flags & AVFMT_GLOBALHEADER)
        s.encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

    // The options of the encoder; only those the H.264 encoder knows ("preset", "tune", "maxrate",
    // "bufsize") take effect, the rest stay unused.
    AVDictionary* options = nullptr;
    for (const auto& kv :
         {std::make_pair("vcodec", "libx264"), std::make_pair("r", "10"),
          std::make_pair("preset", "ultrafast"), std::make_pair("tune", "zerolatency"),
          std::make_pair("f", "rtsp"), std::make_pair("maxrate", "750k"), std::make_pair("bufsize", "3000k"),
          std::make_pair("pix_fmt", "yuv420p"), std::make_pair("muxdelay", "0.1")})
        av_dict_set(&options, kv.first, kv.second, 0);
    const int opened = avcodec_open2(s.encoder, codec, &options);
    av_dict_free(&options);
    if (opened < 0) {
        std::fputs("Could not open codec\n", stderr);
        return false;
    }
    if (avcodec_parameters_from_context(s.stream->codecpar, s.encoder) < 0)
        return false;
    s.stream->time_base = s.encoder->time_base;

    // The RTSP output opens its own connection; only a file-based output needs avio_open.
    if (!(s.output->oformat->flags & AVFMT_NOFILE) &&
        avio_open2(&s.output->pb, address.c_str(), AVIO_FLAG_WRITE, &s.output->interrupt_callback, nullptr) <
            0) {
        std::fprintf(stderr, "Could not open '%s'\n", medialog::maskCredentials(address).c_str());
        return false;
    }
    AVDictionary* muxOptions = nullptr;
    av_dict_set(&muxOptions, "rtsp_transport", "tcp", 0);
    const int header = avformat_write_header(s.output, &muxOptions);
    av_dict_free(&muxOptions);
    if (header < 0) {
        std::fprintf(stderr, "Could not write header '%d'\n", header);
        return false;
    }
    s.headerWritten = true;

    s.picture = av_frame_alloc();
    s.packet = av_packet_alloc();
    if (!s.picture || !s.packet)
        return false;
    s.picture->format = AV_PIX_FMT_YUV420P;
    s.picture->width = width;
    s.picture->height = height;
    if (av_frame_get_buffer(s.picture, 0) < 0)
        return false;
    // The server takes a moment to set up the stream before the first pictures.
    waitRunning(monotonicMs() + 1000);
    return true;
}

bool kdMediaShowThread::captureLoop(Stream& s, int framesPerSecond) {
    const int interval = 1000 / framesPerSecond;
    const int64_t begin = monotonicMs();
    int64_t last = begin - interval;
    ScreenGrab grab;
    while (m_running) {
        if (!waitRunning(last + interval))
            break;
        last = monotonicMs();
        if (!s.source->grab(grab) || grab.width <= 0 || grab.height <= 0 || !grab.pixels ||
            grab.stride < grab.width * 4)
            return false;
        if (grab.pointerOnScreen)
            arrowcursor::draw(grab.pixels, grab.width, grab.height, grab.stride, grab.pointerX,
                              grab.pointerY);
        encodeFrame(s, grab, last - begin);
    }
    return true;
}

bool kdMediaShowThread::encodeFrame(Stream& s, const ScreenGrab& grab, int64_t elapsedMs) {
    // A new screen size only rebuilds the scaler; the encoder keeps the size it was opened with.
    s.scaler = sws_getCachedContext(s.scaler, grab.width, grab.height, AV_PIX_FMT_BGRA, s.encoder->width,
                                    s.encoder->height, AV_PIX_FMT_YUV420P, SWS_FAST_BILINEAR, nullptr,
                                    nullptr, nullptr);
    if (!s.scaler || av_frame_make_writable(s.picture) < 0)
        return false;
    const uint8_t* src[1] = {grab.pixels};
    const int srcStride[1] = {grab.stride};
    sws_scale(s.scaler, src, srcStride, 0, grab.height, s.picture->data, s.picture->linesize);
    // Time stamps follow the wall clock, in tenths of a second since the loop began.
    int64_t pts = elapsedMs / 100;
    if (pts <= s.lastPts)
        pts = s.lastPts + 1;
    s.lastPts = pts;
    s.picture->pts = pts;
    if (avcodec_send_frame(s.encoder, s.picture) < 0)
        return false;
    writePackets(s);
    return true;
}

void kdMediaShowThread::writePackets(Stream& s) {
    while (avcodec_receive_packet(s.encoder, s.packet) == 0) {
        av_packet_rescale_ts(s.packet, s.encoder->time_base, s.stream->time_base);
        s.packet->stream_index = s.stream->index;
        av_interleaved_write_frame(s.output, s.packet);
        av_packet_unref(s.packet);
        ++s.frames;
    }
}

void kdMediaShowThread::closeStream(Stream& s) {
    if (!s.headerWritten)
        return;
    if (avcodec_send_frame(s.encoder, nullptr) == 0)
        writePackets(s);
    av_write_trailer(s.output);
    s.headerWritten = false;
}
