// The car show from the organiser's desk to the visitor's phone: a show made through its
// form, stickers printed, a card filled from the manager's page with a camera-sized photo,
// votes cast from phones, the results following them, and the car draw on the big screen.
import { statSync, writeFileSync } from 'node:fs'
import { test, expect } from './fixtures'
import { fetchWithin } from './support/evenko'
import { jpegSize, noisyPng, type Sticker } from './support/cars'

test.use({ serverOf: 'cars' })

const PHOTO_LIMIT = 2 * 1024 * 1024
const phone = { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true }

test.describe.configure({ mode: 'serial' })

// The show made by the first test, voted in by the later ones.
let showId = 0
let car: Sticker
let otherCar: Sticker

test('an organiser makes a car show through its form and prints its stickers', async ({ page, evenko, signIn }) => {
  await signIn(page)
  await page.goto('/auto')
  await page.getByRole('link', { name: 'Новое автошоу' }).click()
  await page.getByLabel('Название').fill('  Ретро-классика  ')
  await page.getByLabel('Описание').fill('Автомобили до 1990 года')
  await page.getByRole('switch', { name: 'Голосование открыто' }).click()
  await page.getByRole('button', { name: 'Создать', exact: true }).click()
  await page.waitForURL(/\/auto\/event\/\d+$/)
  showId = Number(new URL(page.url()).pathname.split('/').pop())
  await expect(page.getByRole('heading', { level: 1 })).toHaveText('Ретро-классика')

  await page.getByLabel('Сколько наклеек создать').fill('3')
  await page.getByRole('button', { name: 'Создать наклейки' }).click()
  await expect(page.locator('[data-test=sticker-summary]')).toHaveText('Всего: 3 · заполнено: 0 · пустых: 3')
  await expect(page.getByRole('img', { name: 'QR-код страницы заполнения карточек' })).toHaveJSProperty(
    'naturalWidth',
    600,
  )

  // The print sheet: every sticker's QR image loads, and printed, the sheet is all there is.
  await page.getByRole('button', { name: 'Лист для печати' }).click()
  const codes = page.locator('[data-test=sheet-page] img')
  await expect(codes).toHaveCount(3)
  await expect
    .poll(() => codes.evaluateAll((imgs) => imgs.map((i) => (i as HTMLImageElement).naturalWidth)))
    .toEqual([600, 600, 600])
  await page.emulateMedia({ media: 'print' })
  await expect(page.getByLabel('Название')).toBeHidden()
  await expect(page.getByRole('button', { name: 'Печать' })).toBeHidden()
  await expect(codes.first()).toBeVisible()
  await page.emulateMedia({ media: 'screen' })

  const stickers = await evenko.api<Sticker[]>('GET', `/car-events/${showId}/qrs`)
  ;[, car, otherCar] = stickers
})

test.describe('a manager on a phone', () => {
  test.use(phone)

  // The sticker's link typed in, a description, and a photo far above the server's limit,
  // which the page reduces before sending.
  test('fills a card with a camera-sized photo', async ({ page, signIn, checkA11y }, testInfo) => {
    await signIn(page)
    await page.goto(`/auto/event/${showId}/admin-scan`)
    await expect(page.locator('[data-test=scan-progress]')).toHaveText('Заполнено 0 из 3')
    await page.getByLabel('Ссылка или код наклейки').fill('не наклейка')
    await page.getByRole('button', { name: 'Открыть карточку' }).click()
    await expect(page.getByRole('alert').filter({ hasText: 'Это не QR-наклейка автошоу.' })).toBeVisible()
    await page.getByLabel('Ссылка или код наклейки').fill(`https://venue.example/vote-car/${car.token}`)
    await page.getByRole('button', { name: 'Открыть карточку' }).click()
    await expect(page.getByRole('heading', { name: `Наклейка №${car.id}` })).toBeVisible()
    await checkA11y(page)

    // Handed over as a file: a buffer this large crawls through the browser protocol.
    const photo = testInfo.outputPath('car.png')
    writeFileSync(photo, noisyPng(1800, 1200))
    expect(statSync(photo).size).toBeGreaterThan(PHOTO_LIMIT)
    await page.getByLabel('Описание автомобиля').fill('ГАЗ-21 «Волга», 1962')
    await page.getByLabel('Сфотографировать').setInputFiles(photo)
    await expect(page.getByText(/Фото готово к отправке/)).toBeVisible()
    await page.getByRole('button', { name: 'Сохранить карточку' }).click()
    await expect(page.getByText(`Карточка наклейки №${car.id} сохранена`)).toBeVisible()
    await expect(page.locator('[data-test=scan-progress]')).toHaveText('Заполнено 1 из 3')

    const stored = await page.request.get(`/api/car-qrs/${car.token}/photo`)
    const jpeg = await stored.body()
    expect(jpeg.length).toBeLessThanOrEqual(PHOTO_LIMIT)
    expect(jpegSize(jpeg)).toEqual({ width: 1600, height: 1067 })

    // The card in the show's list carries the photo and the description.
    await page.goto(`/auto/event/${showId}`)
    const card = page.locator('[data-test=sticker]', { hasText: `Наклейка №${car.id}` })
    await expect(card).toContainText('ГАЗ-21 «Волга», 1962')
    await expect(card).toContainText('Заполнена')
    await expect(card.getByRole('img')).toHaveJSProperty('naturalWidth', 1600)
  })
})

test.describe('a visitor on a phone', () => {
  test.use(phone)

  test('votes once for the car of a scanned sticker', async ({ page, checkA11y }) => {
    await page.goto(`/vote-car/${car.token}`)
    await expect(page.getByRole('heading', { name: `Автомобиль №${car.id}` })).toBeVisible()
    await expect(page.getByText('ГАЗ-21 «Волга», 1962')).toBeVisible()
    await expect(page.getByRole('img', { name: `Фото автомобиля №${car.id}` })).toHaveJSProperty(
      'naturalWidth',
      1600,
    )
    await checkA11y(page)

    await page.getByRole('button', { name: 'Голосовать за этот автомобиль' }).click()
    await expect(page.getByText('Спасибо! Ваш голос принят.')).toBeVisible()
    await checkA11y(page)

    await page.reload()
    await expect(page.getByText('Вы уже проголосовали за этот автомобиль.')).toBeVisible()
    await expect(page.getByRole('button', { name: 'Голосовать за этот автомобиль' })).toHaveCount(0)

    // The one vote of this phone is spent for the whole show.
    await page.goto(`/vote-car/${otherCar.token}`)
    await expect(page.getByText(`Вы уже отдали свой голос за автомобиль №${car.id}.`)).toBeVisible()
  })

  test('is told plainly when the sticker is unknown or voting is closed', async ({ page, evenko }) => {
    // A second show, never opened for voting.
    const closed = await evenko.api<{ id: number }>('POST', '/car-events', { name: 'Закрытое', description: '' })
    const [closedCar] = await evenko.api<Sticker[]>('POST', `/car-events/${closed.id}/qrs?count=1`)
    const cases = [
      { token: 'offline-web-test-999999', vote: false, text: 'Такой QR-наклейки нет' },
      { token: closedCar.token, vote: true, text: 'Голосование закрыто' },
    ]
    for (const c of cases) {
      await page.goto(`/vote-car/${c.token}`)
      if (c.vote) await page.getByRole('button', { name: 'Голосовать за этот автомобиль' }).click()
      await expect(page.getByText(c.text)).toBeVisible()
    }
  })
})

test('the results page ranks the cars and follows new votes', async ({ page, evenko, signIn }) => {
  await signIn(page)
  await page.goto(`/auto/event/${showId}/results`)
  await expect(page.locator('[data-test=total-votes]')).toHaveText('Голосов: 1')
  const first = page.locator('[data-test=results-table] tbody tr').first()
  await expect(first).toContainText(`Наклейка №${car.id}`)
  await expect(first.locator('td').first()).toHaveText('1')
  await expect(page.getByRole('img', { name: /Голоса по автомобилям/ })).toBeVisible()

  // Two more visitors (no cookie: each is a new voter) vote for the other car while the
  // page is open; it takes the lead without a reload.
  for (let i = 0; i < 2; i++) {
    const r = await fetchWithin(`${evenko.url}/api/vote-car/${otherCar.token}`, { method: 'POST' })
    expect((await r.json()).accepted).toBe(true)
  }
  await expect(page.locator('[data-test=total-votes]')).toHaveText('Голосов: 3')
  await expect(first).toContainText(`Наклейка №${otherCar.id}`)
})

test('the car draw on its control page names the leading car on the big screen', async ({ page, context, signIn }) => {
  await signIn(page)
  const screen = await context.newPage()
  await screen.goto(`/auto/event/${showId}/draw-screen`)
  await expect(screen.getByText('Скоро объявим победителя!')).toBeVisible()

  await page.goto(`/auto/event/${showId}/draw`)
  await expect(page.locator('[data-test=total-votes]')).toHaveText('3')
  await page.getByRole('button', { name: 'Определить победителя' }).click()
  await page.getByRole('dialog').getByRole('button', { name: 'Определить' }).click()

  // The two later votes made the other car the leader.
  await expect(screen.locator('[data-test=reveal-label]')).toHaveText('Победитель автошоу')
  await expect(screen.getByText('2 голоса')).toBeVisible()
  await expect(page.locator('[data-test=car-winner]')).toContainText(`№${otherCar.id}`)
})
