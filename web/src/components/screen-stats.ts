// What the stream diagnostics panel derives from a statistics sample: the alarm flags, their texts, and
// the wording of values. Kept apart from the component so the cases can be checked as a table.
import type { ScreenSendStats } from '../lib/livekit/index'
import type { ScreenSettings } from '../lib/screen-settings'

type Send = Partial<ScreenSendStats> | null

export interface SendFlags {
  paused: boolean
  codecSwapped: boolean
  overTcp: boolean
  encoderDrops: boolean
  captureDrops: boolean
  browserCaptureLimit: boolean
  encoderCeiling: boolean
  softwareEncoder: boolean
}

const nz = (v: unknown): v is number => typeof v === 'number' && v !== 0 && Number.isFinite(v)

export function sendFlags(
  send: Send,
  settings: ScreenSettings,
  restartPending: boolean,
  desktop: boolean,
  exceeds: (surface: string, fps: number) => boolean,
): SendFlags {
  if (!send) {
    return { paused: false, codecSwapped: false, overTcp: false, encoderDrops: false, captureDrops: false, browserCaptureLimit: false, encoderCeiling: false, softwareEncoder: false }
  }
  const paused = send.upstreamPaused === true
  const codecSwapped = !!send.codec && !restartPending && send.codec.toLowerCase() !== settings.codec.toLowerCase()
  const overTcp = (send.transport?.protocol ?? '').toLowerCase() === 'tcp'
  const encoderDrops = !paused && nz(send.fps) && nz(send.sourceFps) && send.fps < 0.8 * send.sourceFps
  // A capture that delivers nothing (0 fps) is the worst drop, not a missing figure.
  const measured = typeof send.sourceFps === 'number' && Number.isFinite(send.sourceFps)
  const captureDrops = !paused && measured && nz(send.requestedFps) && send.sourceFps! < 0.8 * send.requestedFps
  const browserCaptureLimit = !desktop && captureDrops && nz(send.sourceFps) && exceeds(send.surface ?? '', settings.fps)
  const encoderCeiling = encoderDrops && send.limitation === 'none'
  const enc = (send.encoder ?? '').toLowerCase()
  // A browser hint (a hardware H.264 may do better); the desktop shell encodes every codec in software.
  const softwareEncoder = !desktop && (enc.includes('openh264') || enc.includes('libvpx')) && !paused && (send.limitation === 'cpu' || encoderDrops)
  return { paused, codecSwapped, overTcp, encoderDrops, captureDrops, browserCaptureLimit, encoderCeiling, softwareEncoder }
}

const surfaceNames: Record<string, string> = { monitor: 'экран', window: 'окно', browser: 'вкладка' }
const hintNames: Record<string, string> = { detail: 'детали', text: 'текст', motion: 'движение' }
const degradationNames: Record<string, string> = {
  'maintain-resolution': 'беречь чёткость',
  'maintain-framerate': 'беречь плавность',
  balanced: 'поровну',
}
const limitationNames: Record<string, string> = {
  none: 'ничего не мешает',
  cpu: 'не хватает процессора',
  bandwidth: 'не хватает полосы',
  other: 'другая причина',
}

const missing = (v: unknown) => v === null || v === undefined || v === ''

export const statsText = {
  val: (v: unknown): string => (missing(v) ? '—' : String(v)),
  unit: (v: unknown, unit: string): string => (missing(v) ? '—' : `${v} ${unit}`),
  size: (w: unknown, h: unknown): string => (!w || !h ? '—' : `${w}×${h}`),
  surface: (s: string): string => surfaceNames[s] ?? s,
  mode: (hint: string | null | undefined, degradation: string | null | undefined): string =>
    [hint ? hintNames[hint] ?? hint : null, degradation ? degradationNames[degradation] ?? degradation : null]
      .filter((x) => x)
      .join(', '),
  limitation: (l: string | null | undefined): string => (missing(l) ? '—' : limitationNames[l as string] ?? (l as string)),
  channels: (n: number | null | undefined): string => (n === 2 ? 'стерео' : `${statsText.val(n)} канал`),
}

export interface Alarm {
  kind: string
  text: string
}

/** The alarms of the own share, in the order they are shown. */
export function screenAlarms(send: Send, f: SendFlags, settings: ScreenSettings, captureLimit: number): Alarm[] {
  if (!send) return []
  const out: Alarm[] = []
  if (f.paused) {
    out.push({
      kind: 'paused',
      text:
        ' Отдача на паузе: демку никто не смотрит, и сервер выключил кодирование. Нули по кадрам и битрейту ниже — это экономия, а не поломка. Чтобы что-то измерить, нужен второй участник с открытой областью просмотра. ',
    })
  }
  if (f.codecSwapped) {
    out.push({
      kind: 'codec',
      text:
        ' Выбран ' + settings.codec.toUpperCase() + ', а согласован ' + send.codec +
        ' — подмену сделал SDK. Так бывает, если кодек не разрешён сервером или не поддержан браузером для публикации. ',
    })
  }
  if (f.softwareEncoder) {
    out.push({
      kind: 'software',
      text:
        ' Кодирование программное (' + send.encoder +
        '), и кадры теряются. У софтового кодировщика пределов два — процессор и собственный потолок частоты; какой сработал, видно по строке «Ограничение». Аппаратным обычно бывает H.264: его 30 кадров иногда лучше обещанных 60. ',
    })
  }
  if (f.overTcp) {
    out.push({
      kind: 'tcp',
      text:
        ' Медиа идёт по TCP вместо UDP. На TCP задержки и рывки неизбежны: потерянный пакет ждёт перепосылки, а видео его уже не догонит. ',
    })
  }
  if (f.browserCaptureLimit) {
    out.push({
      kind: 'capture-limit',
      text:
        ' Попросили ' + send.requestedFps + ' кадров, захват отдаёт ' + send.sourceFps + '. Источник — ' +
        statsText.surface(send.surface ?? '') + ', а захват рабочего стола выше ~' + captureLimit +
        ' кадров не даёт: ни от разрешения, ни от кодека это не зависит. Больше даёт только показ вкладки браузера — на том же железе вкладка отдавала вдвое с лишним больше. ',
    })
  } else if (f.captureDrops) {
    out.push({
      kind: 'capture',
      text:
        ' Попросили ' + send.requestedFps + ' кадров, захват отдаёт ' + send.sourceFps +
        ' — кадры теряются до кодировщика. Причина в частоте монитора, в движке захвата или в неподвижной картинке: кодек здесь ни при чём. ',
    })
  }
  if (f.encoderCeiling) {
    out.push({
      kind: 'encoder-ceiling',
      text:
        ' Захват отдаёт ' + send.sourceFps + ' кадров, кодировщик выдаёт ' + send.fps +
        ', при этом ему «ничего не мешает» — это потолок самого кодировщика, а не нехватка мощности. Снижать разрешение бесполезно, помогает смена кодека. ',
    })
  } else if (f.encoderDrops) {
    out.push({
      kind: 'encoder',
      text: ' Захват отдаёт ' + send.sourceFps + ' кадров, кодировщик выдаёт ' + send.fps + ' — не справляется кодировщик, а не захват. ',
    })
  }
  return out
}
