// The stream encoder over FFmpeg: H.264 (libx264) into an RTSP output. Built as the module
// libkdmediaenc.so, the only part of the client that links FFmpeg.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <utility>

#include "kdsync/screenshare/MediaLog.h"
#include "kdsync/screenshare/internal/IStreamEncoder.h"

namespace {

// FFmpeg's RTSP output speaks only "rtsp://" addresses; the push base may name the stream
// protocol instead ("rtp://"), which means the same server.
std::string rtspAddress(const std::string& address) {
    const std::string rtp = "rtp://";
    if (address.compare(0, rtp.size(), rtp) == 0)
        return "rtsp://" + address.substr(rtp.size());
    return address;
}

void maskedLog(void* avcl, int level, const char* fmt, va_list args) {
    if (level > av_log_get_level())
        return;
    char line[2048];
    // Whether the next line starts a new line (and takes the context's prefix), as FFmpeg's own callback
    // keeps it.
    thread_local int printPrefix = 1;
    av_log_format_line2(avcl, level, fmt, args, line, sizeof line, &printPrefix);
    const std::string masked = medialog::maskCredentials(line);
    std::fputs(masked.c_str(), stderr);
}

class FfmpegStreamEncoder final : public IStreamEncoder {
public:
    ~FfmpegStreamEncoder() override {
        sws_freeContext(m_scaler);
        av_packet_free(&m_packet);
        av_frame_free(&m_picture);
        avcodec_free_context(&m_encoder);
        if (m_output) {
            if (!(m_output->oformat->flags & AVFMT_NOFILE))
                avio_closep(&m_output->pb);
            avformat_free_context(m_output);
        }
    }

    bool open(const std::string& target, int width, int height, const std::atomic<bool>& running,
              const std::atomic<bool>& opening) override {
        m_running = &running;
        m_opening = &opening;
        const std::string address = rtspAddress(target);
        if (avformat_alloc_output_context2(&m_output, nullptr, "rtsp", address.c_str()) < 0 || !m_output)
            return false;
        m_output->interrupt_callback.callback = &FfmpegStreamEncoder::interruptCallback;
        m_output->interrupt_callback.opaque = this;
        m_stream = avformat_new_stream(m_output, nullptr);
        if (!m_stream)
            return false;
        m_stream->id = static_cast<int>(m_output->nb_streams) - 1;
        const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_H264);
        if (!codec)
            return false;
        m_encoder = avcodec_alloc_context3(codec);
        if (!m_encoder)
            return false;
        m_encoder->codec_type = AVMEDIA_TYPE_VIDEO;
        m_encoder->codec_id = AV_CODEC_ID_H264;
        m_encoder->pix_fmt = AV_PIX_FMT_YUV420P;
        m_encoder->gop_size = 10;
        m_encoder->width = width;
        m_encoder->height = height;
        m_encoder->bit_rate = static_cast<int64_t>(width) * height * 4;
        m_encoder->time_base = AVRational{1, 10};
        m_encoder->framerate = AVRational{10, 1};
        if (m_output->oformat->flags & AVFMT_GLOBALHEADER)
            m_encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

        // The options of the encoder; only those the H.264 encoder knows ("preset", "tune", "maxrate",
        // "bufsize") take effect, the rest stay unused.
        AVDictionary* options = nullptr;
        for (const auto& kv : {std::make_pair("vcodec", "libx264"), std::make_pair("r", "10"),
                               std::make_pair("preset", "ultrafast"), std::make_pair("tune", "zerolatency"),
                               std::make_pair("f", "rtsp"), std::make_pair("maxrate", "750k"),
                               std::make_pair("bufsize", "3000k"), std::make_pair("pix_fmt", "yuv420p"),
                               std::make_pair("muxdelay", "0.1")})
            av_dict_set(&options, kv.first, kv.second, 0);
        const int opened = avcodec_open2(m_encoder, codec, &options);
        av_dict_free(&options);
        if (opened < 0) {
            std::fputs("Could not open codec\n", stderr);
            return false;
        }
        if (avcodec_parameters_from_context(m_stream->codecpar, m_encoder) < 0)
            return false;
        m_stream->time_base = m_encoder->time_base;

        // The RTSP output opens its own connection; only a file-based output needs avio_open.
        if (!(m_output->oformat->flags & AVFMT_NOFILE) &&
            avio_open2(&m_output->pb, address.c_str(), AVIO_FLAG_WRITE, &m_output->interrupt_callback,
                       nullptr) < 0) {
            std::fprintf(stderr, "Could not open '%s'\n", medialog::maskCredentials(address).c_str());
            return false;
        }
        AVDictionary* muxOptions = nullptr;
        av_dict_set(&muxOptions, "rtsp_transport", "tcp", 0);
        const int header = avformat_write_header(m_output, &muxOptions);
        av_dict_free(&muxOptions);
        if (header < 0) {
            std::fprintf(stderr, "Could not write header '%d'\n", header);
            return false;
        }
        m_headerWritten = true;

        m_picture = av_frame_alloc();
        m_packet = av_packet_alloc();
        if (!m_picture || !m_packet)
            return false;
        m_picture->format = AV_PIX_FMT_YUV420P;
        m_picture->width = width;
        m_picture->height = height;
        return av_frame_get_buffer(m_picture, 0) >= 0;
    }

    bool encode(const uint8_t* bgra, int width, int height, int stride, int64_t elapsedMs) override {
        if (!m_headerWritten || !m_picture)
            return false;
        // A new screen size only rebuilds the scaler; the encoder keeps the size it was opened with.
        m_scaler = sws_getCachedContext(m_scaler, width, height, AV_PIX_FMT_BGRA, m_encoder->width,
                                        m_encoder->height, AV_PIX_FMT_YUV420P, SWS_FAST_BILINEAR, nullptr,
                                        nullptr, nullptr);
        if (!m_scaler || av_frame_make_writable(m_picture) < 0)
            return false;
        const uint8_t* src[1] = {bgra};
        const int srcStride[1] = {stride};
        sws_scale(m_scaler, src, srcStride, 0, height, m_picture->data, m_picture->linesize);
        // Time stamps follow the wall clock, in tenths of a second since the loop began.
        int64_t pts = elapsedMs / 100;
        if (pts <= m_lastPts)
            pts = m_lastPts + 1;
        m_lastPts = pts;
        m_picture->pts = pts;
        if (avcodec_send_frame(m_encoder, m_picture) < 0)
            return false;
        writePackets();
        return true;
    }

    void close() override {
        if (!m_headerWritten)
            return;
        if (m_packet && avcodec_send_frame(m_encoder, nullptr) == 0)
            writePackets();
        av_write_trailer(m_output);
        m_headerWritten = false;
    }

private:
    static int interruptCallback(void* self) {
        // Only the opening is cut short: the trailer and TEARDOWN of a stopped stream must still go out.
        auto* e = static_cast<FfmpegStreamEncoder*>(self);
        return e->m_opening && e->m_opening->load() && !e->m_running->load() ? 1 : 0;
    }

    void writePackets() {
        while (avcodec_receive_packet(m_encoder, m_packet) == 0) {
            av_packet_rescale_ts(m_packet, m_encoder->time_base, m_stream->time_base);
            m_packet->stream_index = m_stream->index;
            av_interleaved_write_frame(m_output, m_packet);
            av_packet_unref(m_packet);
        }
    }

    const std::atomic<bool>* m_running = nullptr;
    const std::atomic<bool>* m_opening = nullptr;
    AVCodecContext* m_encoder = nullptr;
    AVFormatContext* m_output = nullptr;
    AVStream* m_stream = nullptr;
    AVFrame* m_picture = nullptr;  // one YUV 4:2:0 picture of the encoder's size, reused
    AVPacket* m_packet = nullptr;
    SwsContext* m_scaler = nullptr;
    bool m_headerWritten = false;
    int64_t m_lastPts = -1;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) IStreamEncoder* kdCreateStreamEncoder() {
    static std::once_flag init;
    std::call_once(init, [] {
        avformat_network_init();
        av_log_set_callback(maskedLog);
    });
    return new FfmpegStreamEncoder();
}
